// The tests' FUSE medium program (kelvarix_medium) in its parts: the state it
// keeps, its model of what a power cut leaves (fuse_medium_durable.cc), and
// the calls it serves (fuse_medium_operations.cc); its start and end in
// fuse_medium_main.cc.
#pragma once

#include <sys/types.h>

#include <map>
#include <set>
#include <string>

namespace kelvarix::medium {

using Id = unsigned long;

struct Medium {
  int backing = -1;  // the backing directory: what the medium holds now
  std::string backingPath;
  std::string control;
  bool wrongWrites = false;
  bool failFsync = false;
  bool longNames = false;
  bool mounted = false;  // init was called: the tree after a cut is worth writing
  // The backing's inode numbers are reused once an inode is gone; an inode
  // made through the mount gets a fresh id, so an old durable record is
  // never taken for it.
  std::map<ino_t, Id> ids;
  std::map<Id, std::map<std::string, Id>> durableNames;  // each directory's
  Id nextId = 1;
  Id root = 0;
  long fsyncs = 0, fdatasyncs = 0, fsyncdirs = 0;
};

// Says on standard error that `what` failed, and the reason errno gives.
void Complain(const std::string& what);

// What is durable (fuse_medium_durable.cc); each false where a step failed.
Id IdOf(const Medium& m, ino_t ino);
bool RecordFile(const Medium& m, Id id, int fd, bool dataOnly);
bool RecordDirectory(Medium& m, Id id, int dir);
bool RecordNewInode(Medium& m, int fd);
// Makes the whole backing tree durable as it is: the state at mount.
bool RecordMountedTree(Medium& m);

struct AfterCut {
  const Medium& m;
  std::map<Id, std::string> written;  // files written already: their next names are links
  std::set<Id> above;                 // the directories being written, not entered again
};
bool WriteAfterCut(AfterCut& cut, Id dir, const std::string& path);

// The calls served (fuse_medium_operations.cc): CONTROL/syncs written anew,
// and libfuse's loop.
void WriteSyncCounts(const Medium& m);
int Serve(Medium& m, const std::string& mountPoint, const char* program);

}  // namespace kelvarix::medium
