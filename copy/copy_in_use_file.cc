#include "copy/copy_in_use_file.h"

#include <cstring>

#include "copy/destination_file.h"
#include "core/messages.h"
#include "core/option_flags.h"
#include "core/progress.h"
#include "core/result_codes.h"

namespace kelvarix {

namespace {

// One run of the copy job. Each step runs only while `result` is 0; the
// release steps run on every path and release only what was obtained.
class CopyJob {
 public:
  CopyJob(Context& ctx, const std::string& source, const std::string& destination,
          std::uint16_t optionFlags)
      : ctx_(ctx),
        os_(ctx.services),
        source_(source),
        destination_(destination),
        options_(optionFlags),
        destinationFile_(ctx.services),
        progress_(ctx.terminal) {}

  std::int32_t Run() {
    AllocateCopyBuffer();
    OpenSource();
    QuerySource();
    ProbeDestination();
    RefuseSourceAsDestination();
    ConfineToTheJob();
    DeferInterruptions();
    ClearDestinationAttributes();
    CreateDestination();
    CopyChunks();
    CloseDestination();
    Verify();
    CarryExtendedAttributes();
    Release();
    StopIfInterrupted();
    StampDestination();
    MakeVerifiedCopyDurable();
    // A copy that was written whole stays, also when its verification or its
    // stamp failed or was interrupted (it is then left unstamped, as a copy
    // that failed its verification is); every other end deletes it.
    const bool whole = result_ == 0 || result_ == kResultVerifyFailed ||
                       result_ == kResultStampFailed ||
                       (result_ == kResultInterrupted && complete_);
    if (whole) destinationFile_.Keep();
    progress_.Finish();
    if (result_ == kResultInterrupted) {
      ctx_.FailedPath = destination_;
      ctx_.CopyDeleted = destinationFile_.written() && !whole;
      ctx_.CopyComplete = complete_;
      ctx_.CopyUnverified = complete_ && (options_ & OPT_VERIFY) != 0;
    }
    if (result_ == 0) {
      result_ = kResultCopied;
      ctx_.ReportPending = false;
    }
    return result_;
  }

 private:
  // Keeps the failing call's code, and the file it concerned, and sets the
  // job's result.
  void Fail(KorRc rc, std::int32_t result) {
    const bool ofSource = result == kResultSourceOpenFailed || result == kResultSourceQueryFailed ||
                          result == kResultReadFailed;
    const std::string none;
    const std::string& path = result == kResultAllocFailed ? none
                              : ofSource                   ? source_
                                                           : destination_;
    result_ = ctx_.Failed(rc, result, path);
  }

  KorRc Open(const std::string& path, OpenAction action, OpenMode mode, FileHandle* handle) {
    ActionTaken actionTaken = ActionTaken::kNone;
    return os_.KorOpen(path, handle, &actionTaken, 0, 0, action, mode, nullptr);
  }

  void AllocateCopyBuffer() {
    const KorRc rc = os_.KorAllocMem(&copyBuffer_, kCopyChunkSize, MemoryUse::kCommittedReadWrite);
    if (rc != kNoError) return Fail(rc, kResultAllocFailed);
    bufferAllocated_ = true;
  }

  void OpenSource() {
    if (result_ != 0) return;
    const KorRc rc = Open(source_, OpenAction::kOpenIfExists,
                          OpenMode::Reading(Sharing::kDenyNone).ForItsData(), &sourceHandle_);
    if (rc != kNoError) return Fail(rc, kResultSourceOpenFailed);
    sourceOpen_ = true;
  }

  void QuerySource() {
    if (result_ != 0) return;
    const KorRc rc = os_.KorQueryFileInfo(sourceHandle_, InfoLevel::kStandard, &sourceStatus_,
                                          kFileStatusLength);
    if (rc != kNoError) Fail(rc, kResultSourceQueryFailed);
  }

  // The destination's look-up by its name: an existing destination's only
  // one, held from here on by a status handle; a missing one is looked up
  // once more by its create.
  void ProbeDestination() {
    if (result_ != 0) return;
    FileHandle probe{};
    const KorRc rc = Open(destination_, OpenAction::kOpenIfExists,
                          OpenMode::Reading(Sharing::kDenyWrite), &probe);
    if (rc == kErrorOpenFailed) return;  // no destination yet
    if (rc != kNoError) return Fail(rc, kResultDestinationProbeFailed);
    destinationExists_ = true;
    const KorRc query =
        os_.KorQueryFileInfo(probe, InfoLevel::kStandard, &destinationStatus_, kFileStatusLength);
    if (query != kNoError) {
      Fail(query, kResultDestinationQueryFailed);
    } else {
      const KorRc held = destinationFile_.HoldExisting(probe);
      if (held != kNoError) Fail(held, kResultDestinationProbeFailed);
    }
    os_.KorClose(probe);
  }

  // A destination that is the source itself (under any name) would have the
  // source's attributes stripped before the create is refused; refuse it
  // here, as the source's own sharing would, and say why.
  void RefuseSourceAsDestination() {
    if (result_ != 0 || !destinationExists_) return;
    if (!SameFile(sourceStatus_, destinationStatus_)) return;
    result_ = ctx_.Refused(TextOf(Text::kDestinationIsTheSource), kErrorSharingViolation,
                           kResultDestinationOpenFailed, destination_);
  }

  // Once the source and the destination are found, before the first
  // change: from here on the kernel refuses the process any change but its
  // destination's, where the host can say so. Its code changes nothing:
  // where it cannot be had, the job runs as it would without.
  void ConfineToTheJob() {
    if (result_ == 0) os_.KorConfine(JobKind::kCopy, sourceHandle_, destination_);
  }

  // From the first change to a file on, an interruption is only noted: the
  // job stops at its next check, and the destination file puts back or
  // deletes what was changed.
  void DeferInterruptions() {
    if (result_ == 0) ctx_.interrupts.Defer();
  }

  void ClearDestinationAttributes() {
    if (result_ != 0 || !destinationExists_) return;
    const KorRc rc = destinationFile_.ClearAttributes(destinationStatus_);
    if (rc != kNoError) Fail(rc, kResultClearAttributesFailed);
  }

  // An interruption must not leave a destination behind looking like a
  // copy, nor one with its attributes cleared: the job stops at its next
  // check; the destination file then deletes what it wrote or puts back
  // what it cleared.
  bool StopIfInterrupted() {
    if (result_ == 0 && ctx_.interrupts.Noted()) result_ = kResultInterrupted;
    return result_ == kResultInterrupted;
  }

  void CreateDestination() {
    if (result_ != 0 || StopIfInterrupted()) return;
    const KorRc rc = destinationExists_ ? destinationFile_.EmptyForWriting()
                                        : destinationFile_.Create(destination_);
    if (rc != kNoError) Fail(rc, kResultDestinationOpenFailed);
  }

  // The kernel moves the bytes where it can; wherever it stops (the end of
  // the source, a refusal, any failure), the chunks go on from there, so that
  // a failure ends with the read's or the write's own code.
  void MoveInTheKernel() {
    if (result_ != 0) return;
    std::uint64_t moved = 1;
    while (moved != 0) {
      moved = 0;
      if (os_.KorCopyRange(sourceHandle_, destinationFile_.writer(), kKernelStep, &moved) !=
          kNoError)
        return;
      copied_ += moved;
      progress_.Advance(copied_);
      if (StopIfInterrupted()) return;
    }
  }

  // The bytes of hole that the source and `other` (the copy being written,
  // or read back) both have at their position, passed in one step: a hole
  // costs what its look-up costs, whatever its size. Where the layer refuses,
  // nothing was passed: the reads carry those bytes, and give a failure its
  // own code.
  std::uint64_t PassHoles(FileHandle other) {
    std::uint64_t passed = 0;
    if (os_.KorPassHoles(sourceHandle_, other, &passed) != kNoError) return 0;
    return passed;
  }

  void CopyChunks() {
    if (result_ == 0) progress_.Begin(Text::kProgressCopy, sourceStatus_.host.bytes);
    MoveInTheKernel();
    std::uint32_t chunk = 1;
    while (result_ == 0 && chunk != 0) {
      copied_ += PassHoles(destinationFile_.writer());
      KorRc rc = os_.KorRead(sourceHandle_, copyBuffer_, kCopyChunkSize, &chunk);
      if (rc != kNoError) return Fail(rc, kResultReadFailed);
      std::uint32_t written = 0;
      rc = os_.KorWrite(destinationFile_.writer(), copyBuffer_, chunk, &written);
      if (rc != kNoError) return Fail(rc, kResultWriteFailed);
      // A write that stores less than its chunk (a full disk) fails the copy
      // as one that stores nothing: a copy never ends with bytes missing.
      if (written < chunk) return Fail(kNoError, kResultWriteFailed);
      copied_ += chunk;
      progress_.Advance(copied_);
      if (StopIfInterrupted()) return;
    }
  }

  // Once closed without a failure the copy holds the whole source: what
  // comes after (the verification, the stamp) no longer adds to it.
  void CloseDestination() {
    const KorRc rc = destinationFile_.CloseWriter();
    if (rc != kNoError && result_ == 0) Fail(rc, kResultCloseFailed);
    complete_ = result_ == 0;
  }

  // Reads the copy back as the medium holds it: flushed there first, then
  // read past the system's cache through the file this copy wrote, whatever
  // its name names meanwhile. The source is read again from its start
  // through the cache: it is in use, and what the cache holds is what it
  // holds. In large pieces: where either holds data, that data is compared
  // (with the zeros that a hole of the other reads as), and a range where
  // both have holes is passed in one step. A flush or a read that fails is a
  // verification that failed; its description says which step failed.
  void Verify() {
    if (result_ != 0 || (options_ & OPT_VERIFY) == 0) return;
    void* sourcePiece = nullptr;
    void* copyPiece = nullptr;
    FileHandle reopened{};
    std::uint32_t position = 0;
    const KorRc flushRc = os_.KorFlush(destinationFile_.status());
    const KorRc sourceAllocRc =
        os_.KorAllocMem(&sourcePiece, kVerifyPiece, MemoryUse::kCommittedReadWrite);
    const KorRc copyAllocRc =
        os_.KorAllocMem(&copyPiece, kVerifyPiece, MemoryUse::kCommittedReadWrite);
    const KorRc openRc =
        flushRc != kNoError
            ? flushRc
            : os_.KorReopen(destinationFile_.status(), &reopened, OpenAction::kOpenIfExists,
                            OpenMode::Reading(Sharing::kDenyNone).PastTheCache());
    const KorRc seekRc = os_.KorSetFilePtr(sourceHandle_, 0, SeekFrom::kBeginning, &position);

    if (flushRc != kNoError) {
      FailVerification(Text::kVerifyFlushFailed, flushRc);
    } else if (sourceAllocRc != kNoError || copyAllocRc != kNoError) {
      FailVerification(Text::kVerifyOutOfMemory);
    } else if (openRc != kNoError) {
      FailVerification(Text::kVerifyReopenFailed, openRc);
    } else if (seekRc != kNoError) {
      FailVerification(Text::kVerifyRewindFailed, seekRc);
    } else {
      CompareWithSource(reopened, sourcePiece, copyPiece);
    }
    if (openRc == kNoError) os_.KorClose(reopened);
    if (copyAllocRc == kNoError) os_.KorFreeMem(copyPiece);
    if (sourceAllocRc == kNoError) os_.KorFreeMem(sourcePiece);
  }

  void CompareWithSource(FileHandle reopened, void* sourcePiece, void* copyPiece) {
    progress_.Begin(Text::kProgressVerify, copied_);
    std::uint64_t compared = 0;
    std::uint32_t got = 1;
    while (result_ == 0 && got != 0) {
      compared += PassHoles(reopened);
      std::uint32_t copyGot = 0;
      const KorRc sourceRc = os_.KorRead(sourceHandle_, sourcePiece, kVerifyPiece, &got);
      const KorRc copyRc = os_.KorRead(reopened, copyPiece, kVerifyPiece, &copyGot);
      if (sourceRc != kNoError) {
        FailVerification(Text::kVerifySourceReadFailed, sourceRc);
      } else if (copyRc != kNoError) {
        FailVerification(Text::kVerifyCopyReadFailed, copyRc);
      } else if (got != copyGot) {
        FailVerification(Text::kCopyLengthDiffers);
      } else if (std::memcmp(sourcePiece, copyPiece, got) != 0) {
        FailVerification(Text::kCopyDiffers);
      }
      compared += got;
      progress_.Advance(compared);
      StopIfInterrupted();
    }
  }

  // A verification that failed stores no system code (its report shows
  // none); the description of the failure says which of its steps failed,
  // with the host's description of that step's code where it has one, and
  // says "differs" only where bytes were compared.
  void FailVerification(Text what, KorRc rc = kNoError) {
    result_ = kResultVerifyFailed;
    ctx_.FailedPath = destination_;
    ctx_.FailureDescription = rc == kNoError
                                  ? std::string(TextOf(what))
                                  : ComposeLine(TextOf(what), ctx_.services.DescriptionOf(rc));
  }

  // What the source carries besides its data and its status (on Linux its
  // extended attributes and access control list, as they were when it was
  // opened) goes to the copy while the source is still held: the first
  // half of the stamp, and a failure of it is one of the stamp's. What the
  // copy's file system cannot keep, or the user may not set, is left out,
  // as cp -a leaves it, and a watching person is told.
  void CarryExtendedAttributes() {
    if (result_ != 0) return;
    const KorRc rc = os_.KorCopyExtendedAttributes(sourceHandle_, destinationFile_.status(),
                                                   &ctx_.AttributesLeftOut);
    if (rc != kNoError) Fail(rc, kResultStampFailed);
  }

  void Release() {
    if (sourceOpen_) os_.KorClose(sourceHandle_);
    if (bufferAllocated_) os_.KorFreeMem(copyBuffer_);
  }

  void StampDestination() {
    if (result_ != 0) return;
    if ((options_ & OPT_CLEAR_ATTRIBUTES) != 0) {
      sourceStatus_.attributes = 0;
    } else {
      sourceStatus_.attributes |= kAttrArchive;
    }
    const KorRc rc = os_.KorSetFileInfo(destinationFile_.status(), InfoLevel::kStandard,
                                        &sourceStatus_, kFileStatusLength);
    if (rc != kNoError) Fail(rc, kResultStampFailed);
  }

  // A verified copy survives a loss of power whole: its stamp reaches the
  // medium too, and a new copy's name with it, before the copy is called
  // good. A flush that fails is a stamp that failed. Without verification
  // nothing is flushed: the copy costs what a plain copy costs.
  void MakeVerifiedCopyDurable() {
    if (result_ != 0 || (options_ & OPT_VERIFY) == 0) return;
    const KorRc rc = os_.KorFlush(destinationFile_.status());
    if (rc != kNoError) Fail(rc, kResultStampFailed);
  }

  Context& ctx_;
  Services& os_;
  const std::string& source_;
  const std::string& destination_;
  const std::uint16_t options_;

  std::int32_t result_ = 0;
  void* copyBuffer_ = nullptr;
  bool bufferAllocated_ = false;
  FileHandle sourceHandle_{};
  bool sourceOpen_ = false;
  FileStatus sourceStatus_;
  bool destinationExists_ = false;
  FileStatus destinationStatus_;
  DestinationFile destinationFile_;
  std::uint64_t copied_ = 0;  // bytes written so far
  bool complete_ = false;     // every byte written and the copy closed
  ProgressMeter progress_;
};

}  // namespace

std::int32_t CopyInUseFile(Context& ctx, const std::string& source, const std::string& destination,
                           std::uint16_t optionFlags) {
  return CopyJob(ctx, source, destination, optionFlags).Run();
}

}  // namespace kelvarix
