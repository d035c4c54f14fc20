// The operating-system services. Every job routine reaches the system only
// through this interface; each call returns 0 or a platform return code.
// What each service does is said beside its declaration here. They are all
// given once, in portable_services.h, over each host's native calls; the
// list in service_list.h gives the fault layer its overrides and its
// names, and the compiler holds the list and the declarations to one
// another.
#pragma once

#include <cstdint>
#include <string>

#include "platform/kor_path.h"
#include "platform/kor_types.h"
#include "platform/service_list.h"

namespace kelvarix {

// Every service that takes a path takes a KorPath (kor_path.h): a text the
// program was given, or what an open search listed.
class Services {
 public:
  virtual ~Services() = default;

  // Opens `path` as `action` says: 0 with `*handle` and `*actionTaken` set;
  // 110 when the file is missing under kOpenIfExists and its directory exists;
  // 80 when it exists under kCreateIfNew; 3 when a directory of the path is
  // missing; 5 for anything that is not a regular file or may not be opened;
  // 32 when another open of the file conflicts with the sharing asked for. The
  // handle remembers the directory where the file was found or created, for
  // KorDeleteFile. kCreateIfNew never opens what is already there, a link
  // included; a call that fails leaves no file that it created.
  virtual KorRc KorOpen(const KorPath& path, FileHandle* handle, ActionTaken* actionTaken,
                        std::uint32_t initialSize, std::uint32_t attributes, OpenAction action,
                        OpenMode mode, const void* extendedAttributes) = 0;

  // Opens the file that `handle` has open once more, looking up no path: names
  // changed since, and links put in their place, change nothing. `action` is
  // kOpenIfExists, or kReplaceIfExists to empty the file once the sharing
  // allows the open. A status-only handle serves the status calls and
  // KorDeleteFile alone: it reads and writes no data and takes part in no
  // sharing. A reading handle opened past the cache reads what the medium
  // holds, not the system's copy in memory: buffers and lengths must then be
  // multiples of 4096 bytes (as KorAllocMem's blocks are), and a read that
  // gives fewer bytes than asked is the end of the file; flush the file first
  // (KorFlush), since the medium holds only what reached it. 2 when the file
  // is gone.
  virtual KorRc KorReopen(FileHandle handle, FileHandle* newHandle, OpenAction action,
                          OpenMode mode) = 0;

  // Reads up to `length` bytes; `*bytesRead` is less than asked only at the
  // end of the file, 0 there. Returns 0 or the host's code.
  virtual KorRc KorRead(FileHandle handle, void* buffer, std::uint32_t length,
                        std::uint32_t* bytesRead) = 0;

  // Writes `length` bytes. On a full disk returns 0 with the bytes it could
  // store in `*bytesWritten` (possibly 0); any other failure is its code. A
  // layer may keep bytes back to write them aligned (Linux keeps up to 64
  // KiB): a write of length 0 stores what is kept, and so do a seek, a status
  // query and the close; a disk that fills on kept bytes fails the call that
  // stores them.
  virtual KorRc KorWrite(FileHandle handle, const void* buffer, std::uint32_t length,
                         std::uint32_t* bytesWritten) = 0;

  // Moves the source's bytes from the position of `source` (open for reading)
  // to the position of `destination` (open for writing) without passing them
  // through the program, where the host can (a clone, a copy within the
  // kernel), and advances both positions by `*moved`. `length` bounds the data
  // moved, not the holes passed: where the destination held nothing, a hole of
  // the source is passed whole in one call and stays a hole, so `*moved` may
  // be far more than `length`. `*moved` is 0 at the end of the source as far
  // as this can tell: a read may still find bytes there. Any other answer than
  // 0 (50 where the host has no such way, the host's refusal, any failure)
  // leaves both positions where `*moved` says, which counts a hole only once
  // the destination holds it (data after it, or the size it gives): the caller
  // goes on from there with KorPassHoles, KorRead and KorWrite, which give a
  // failure its own code.
  virtual KorRc KorCopyRange(FileHandle source, FileHandle destination, std::uint32_t length,
                             std::uint64_t* moved) = 0;

  // Passes in one call a range where neither file holds data. `first` is open
  // for reading; `second` stands at the same position and is open for reading,
  // or for writing a file that holds nothing from there on (one that this open
  // created or emptied). Where `first` has a hole at that position and so has
  // `second` (a writer's file holds nothing there), both positions advance
  // past the shorter hole and `*passed` says by how much; a writer's file
  // keeps the range as a hole and gets its size when what it holds is stored.
  // `*passed` is 0 where either file holds data there, at the end of `first`,
  // and where the host knows no holes: the caller reads those bytes. Where the
  // data at the position is known, this asks the host nothing, so calling it
  // before every read costs a file without holes nothing. Any other answer
  // than 0 (87 for positions that differ, any failure) leaves both positions
  // where they were.
  virtual KorRc KorPassHoles(FileHandle first, FileHandle second, std::uint64_t* passed) = 0;

  // Returns once what was written to the file open on `handle` is on the
  // medium: its data and its status (times, permission bits, attributes), and
  // for a file that was created by the open this handle comes from, its name
  // in the directory it was created in. Any handle of the file will do, a
  // status handle too. What the medium's device keeps in a volatile cache of
  // its own is beyond any program. 0, or the host's code of the failure (then
  // nothing is known to be on the medium).
  virtual KorRc KorFlush(FileHandle handle) = 0;

  // Gives the file open on `destination` what the file open on `source`
  // carries besides its data and its status record, as the source was when it
  // was opened for its data: on Linux its extended attributes, its access
  // control list among them, but user.DOSATTRIB, which the status record
  // carries. The destination ends with exactly those: what it had of its own
  // that the source lacks goes, but the labels the system keeps
  // (security.selinux, .ima, .evm) where the source has none. What the
  // destination's file system cannot keep, or the user may not change there,
  // is left as it is and named in `*leftOut`. 0, or the host's code of any
  // other failure. Where a system has nothing of the kind to carry, 0 and
  // nothing changes.
  virtual KorRc KorCopyExtendedAttributes(FileHandle source, FileHandle destination,
                                          std::vector<AttributeLeftOut>* leftOut) = 0;

  // From now on the process may change nothing but what its job acts on, where
  // the host can tell its kernel so (Linux: Landlock): a copy (kCopy) may read
  // its source, the file open on `source`, and make, read, write, truncate and
  // remove files beneath the directory that holds its destination `place`; an
  // erase (kErase) may list, read and remove what lies beneath its desktop,
  // which the search `place` (KorPath::Listed) lists, and remove the desktop
  // itself. Both may read the system's own trees, and nothing else: no program
  // run, no device, FIFO, socket or link made, no connection, no signal to
  // another process. For good, once said. A copy's `place` is looked up by the
  // rules of every look-up. 0, also where the host cannot confine the process
  // (the job then runs as it would without); a code only for what the call was
  // given wrongly.
  virtual KorRc KorConfine(JobKind job, FileHandle source, const KorPath& place) = 0;

  // Closes the handle and ends its sharing. 6 for an unknown handle.
  virtual KorRc KorClose(FileHandle handle) = 0;

  // Moves the file pointer. Returns 0 and the new position.
  virtual KorRc KorSetFilePtr(FileHandle handle, std::int32_t distance, SeekFrom method,
                              std::uint32_t* newPosition) = 0;

  // Fills the level-1 status record of an open file or of a path.
  virtual KorRc KorQueryFileInfo(FileHandle handle, InfoLevel level, FileStatus* status,
                                 std::uint32_t length) = 0;
  virtual KorRc KorQueryPathInfo(const KorPath& path, InfoLevel level, FileStatus* status,
                                 std::uint32_t length) = 0;

  // Gives the file open on `handle`, or what `path` names, the record's dates,
  // times and attributes (options 0).
  virtual KorRc KorSetFileInfo(FileHandle handle, InfoLevel level, const FileStatus* status,
                               std::uint32_t length) = 0;
  virtual KorRc KorSetPathInfo(const KorPath& path, InfoLevel level, const FileStatus* status,
                               std::uint32_t length, std::uint32_t options) = 0;

  // Removes a file (a link is removed, not what it points to), or an empty
  // directory (145 when it is not empty). A held directory (KorHoldDirectory)
  // is removed from the directory that holds it.
  virtual KorRc KorDelete(const KorPath& path) = 0;
  virtual KorRc KorDeleteDir(const KorPath& path) = 0;

  // Removes the file open on `handle` from the directory where it was opened
  // or created, only while its name there still names that file (else 2). The
  // handle stays open; on hosts that delete on the last close, the name goes
  // when the handles of the file are closed.
  virtual KorRc KorDeleteFile(FileHandle handle) = 0;

  // Starts a search: `*handle` kNewSearchHandle asks for a new handle. Returns
  // 0 with up to `*count` entries in `buffer` ("." and ".." first, then the
  // names in byte order); 3 when the directory does not exist; 18 when nothing
  // matches. KorFindNext returns 18 at the end of the listing. The root of a
  // drive, and every directory where a file system is mounted, lists no "."
  // and no "..": a walk that meets one there knows it reached a root. A
  // pattern that is an entry of an open search (KorPath::Entry) lists that
  // entry of the search's directory, never a link followed; its wildcard is
  // its text's last part.
  virtual KorRc KorFindFirst(const KorPath& pattern, SearchHandle* handle, FindAttributes mask,
                             FindEntry* buffer, std::uint32_t length, std::uint32_t* count,
                             InfoLevel level) = 0;
  virtual KorRc KorFindNext(SearchHandle handle, FindEntry* buffer, std::uint32_t length,
                            std::uint32_t* count) = 0;
  virtual KorRc KorFindClose(SearchHandle handle) = 0;

  // Holds the directory that a search of `pattern` would list, found as
  // KorFindFirst finds it, without opening or listing it: the directory that
  // holds its name stays open, with that name and what the name named then.
  // `*handle` is a search that lists nothing (KorFindNext: 18) until
  // KorFindClose lets it go. KorPath::Listed(handle, text) names the held
  // directory to the other calls (for KorFindFirst, `text` ends in the
  // pattern's wildcard) without its path being looked up again, and on Linux
  // only while that name still names what it named when held (else 2, 3 for
  // KorFindFirst). 3 when the directory does not exist.
  virtual KorRc KorHoldDirectory(const KorPath& pattern, SearchHandle* handle) = 0;

  // Changes the current directory; 3 when the path does not exist.
  virtual KorRc KorSetCurrentDir(const KorPath& path) = 0;

  // Fills `buffer` with one 32-bit value per index from `first` to `last`.
  virtual KorRc KorQuerySysInfo(std::uint32_t first, std::uint32_t last, void* buffer,
                                std::uint32_t length) = 0;

  // A committed, zero-filled block of `size` bytes that begins on a page (4096
  // bytes at least), or 8.
  virtual KorRc KorAllocMem(void** block, std::uint32_t size, MemoryUse use) = 0;
  virtual KorRc KorFreeMem(void* block) = 0;

  // Ends the process with `code` once all printed text has been written. A
  // test layer may record the call and return instead.
  virtual void KorExit(ExitAction action, std::uint32_t code) = 0;

  // The host's own description of a code that a service returned ("No such file
  // or directory"), for a person to read; never used by a job's logic.
  virtual std::string DescriptionOf(KorRc rc) const = 0;
  // Why the layer itself refused the last call, which returned `rc`, for a
  // person to read: the rule of its own that refused it (a link it does not
  // follow, a file whose names it does not trust, a directory it does not
  // enter) or what stood where a file was wanted, with whom and where
  // ("not followed as root: a link of nobody's in /tmp"). Empty where the
  // last call did not return `rc` by such a refusal: the host's description
  // of the code is then the description. Asked right after that call, before any
  // other; never used by a job's logic.
  virtual std::string DescriptionOfRefusal(KorRc rc) const = 0;
};

}  // namespace kelvarix
