#include "copy/copy_in_use_file.h"

#include <cstring>

#include "core/option_flags.h"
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
        options_(optionFlags) {}

  std::int32_t Run() {
    AllocateCopyBuffer();
    OpenSource();
    QuerySource();
    ProbeDestination();
    RefuseSourceAsDestination();
    ClearDestinationAttributes();
    CreateDestination();
    CopyChunks();
    CloseDestination();
    Verify();
    Release();
    StopIfInterrupted();
    StampDestination();
    DeleteInterruptedCopy();
    if (result_ == 0) {
      result_ = kResultCopied;
      ctx_.ReportPending = false;
    }
    return result_;
  }

 private:
  // Keeps the failing call's code and sets the job's result.
  void Fail(KorRc rc, std::int32_t result) { result_ = ctx_.Failed(rc, result); }

  KorRc Open(const std::string& path, std::uint32_t action, std::uint32_t mode,
             FileHandle* handle) {
    std::uint32_t actionTaken = 0;
    return os_.KorOpen(path, handle, &actionTaken, 0, 0, action, mode, nullptr);
  }

  void AllocateCopyBuffer() {
    const KorRc rc = os_.KorAllocMem(&copyBuffer_, kCopyChunkSize, kMemCommittedReadWrite);
    if (rc != kNoError) return Fail(rc, kResultAllocFailed);
    bufferAllocated_ = true;
  }

  void OpenSource() {
    if (result_ != 0) return;
    const KorRc rc = Open(source_, kOpenIfExists, kAccessReadOnly | kDenyNone, &sourceHandle_);
    if (rc != kNoError) return Fail(rc, kResultSourceOpenFailed);
    sourceOpen_ = true;
  }

  void QuerySource() {
    if (result_ != 0) return;
    const KorRc rc =
        os_.KorQueryFileInfo(sourceHandle_, kInfoLevelStandard, &sourceStatus_, kFileStatusLength);
    if (rc != kNoError) Fail(rc, kResultSourceQueryFailed);
  }

  void ProbeDestination() {
    if (result_ != 0) return;
    FileHandle probe = 0;
    const KorRc rc = Open(destination_, kOpenIfExists, kAccessReadOnly | kDenyWrite, &probe);
    if (rc == kErrorOpenFailed) return;  // no destination yet
    if (rc != kNoError) return Fail(rc, kResultDestinationProbeFailed);
    destinationExists_ = true;
    const KorRc query =
        os_.KorQueryFileInfo(probe, kInfoLevelStandard, &destinationStatus_, kFileStatusLength);
    if (query != kNoError) Fail(query, kResultDestinationQueryFailed);
    os_.KorClose(probe);
  }

  // A destination that is the source itself (under any name) would have the
  // source's attributes stripped before the create is refused; refuse it here.
  void RefuseSourceAsDestination() {
    if (result_ != 0 || !destinationExists_) return;
    if (SameFile(sourceStatus_, destinationStatus_)) {
      Fail(kErrorSharingViolation, kResultDestinationOpenFailed);
    }
  }

  void ClearDestinationAttributes() {
    if (result_ != 0 || !destinationExists_) return;
    destinationStatus_.attributes = 0;
    const KorRc rc = os_.KorSetPathInfo(destination_, kInfoLevelStandard, &destinationStatus_,
                                        kFileStatusLength, 0);
    if (rc != kNoError) Fail(rc, kResultClearAttributesFailed);
  }

  // From the moment the destination is created or emptied, an interruption
  // must not leave it behind looking like a copy: it is noted, and the job
  // stops at its next check and deletes the destination.
  bool StopIfInterrupted() {
    if (result_ == 0 && ctx_.interrupts.Noted()) result_ = kResultInterrupted;
    return result_ == kResultInterrupted;
  }

  void DeleteInterruptedCopy() {
    if (result_ == kResultInterrupted && destinationOpenForWriting_) os_.KorDelete(destination_);
  }

  void CreateDestination() {
    if (result_ != 0) return;
    ctx_.interrupts.Defer();
    const KorRc rc = Open(destination_, kCreateOrReplace, kAccessWriteOnly | kDenyReadWrite,
                          &destinationHandle_);
    if (rc != kNoError) return Fail(rc, kResultDestinationOpenFailed);
    destinationOpenForWriting_ = true;
  }

  void CopyChunks() {
    std::uint32_t chunk = 1;
    while (result_ == 0 && chunk != 0) {
      KorRc rc = os_.KorRead(sourceHandle_, copyBuffer_, kCopyChunkSize, &chunk);
      if (rc != kNoError) return Fail(rc, kResultReadFailed);
      std::uint32_t written = 0;
      rc = os_.KorWrite(destinationHandle_, copyBuffer_, chunk, &written);
      if (rc != kNoError) return Fail(rc, kResultWriteFailed);
      // A write that stores less than its chunk (a full disk) fails the copy
      // as one that stores nothing: a copy never ends with bytes missing.
      if (written < chunk) return Fail(kNoError, kResultWriteFailed);
      if (StopIfInterrupted()) return;
    }
  }

  void CloseDestination() {
    if (!destinationOpenForWriting_) return;
    const KorRc closeCode = os_.KorClose(destinationHandle_);
    const bool copyFailed = result_ == kResultReadFailed || result_ == kResultWriteFailed;
    if (closeCode != kNoError || copyFailed) os_.KorDelete(destination_);
    if (closeCode != kNoError && result_ == 0) Fail(closeCode, kResultCloseFailed);
  }

  void Verify() {
    if (result_ != 0 || (options_ & OPT_VERIFY) == 0) return;
    void* verifyBuffer = nullptr;
    FileHandle reopened = 0;
    std::uint32_t position = 0;
    const KorRc allocRc = os_.KorAllocMem(&verifyBuffer, kCopyChunkSize, kMemCommittedReadWrite);
    const KorRc openRc = Open(destination_, kOpenIfExists, kAccessReadOnly | kDenyNone, &reopened);
    const KorRc seekRc = os_.KorSetFilePtr(sourceHandle_, 0, kFromBeginning, &position);

    if (allocRc != kNoError || openRc != kNoError || seekRc != kNoError) {
      result_ = kResultVerifyFailed;
    } else {
      CompareWithSource(reopened, verifyBuffer);
    }
    if (openRc == kNoError) os_.KorClose(reopened);
    if (allocRc == kNoError) os_.KorFreeMem(verifyBuffer);
  }

  void CompareWithSource(FileHandle reopened, void* verifyBuffer) {
    std::uint32_t chunk = 1;
    while (result_ == 0 && chunk != 0) {
      std::uint32_t destinationChunk = 0;
      const KorRc sourceRc = os_.KorRead(sourceHandle_, copyBuffer_, kCopyChunkSize, &chunk);
      const KorRc destinationRc =
          os_.KorRead(reopened, verifyBuffer, kCopyChunkSize, &destinationChunk);
      const bool mismatch = sourceRc != kNoError || destinationRc != kNoError ||
                            chunk != destinationChunk ||
                            std::memcmp(copyBuffer_, verifyBuffer, chunk) != 0;
      if (mismatch) result_ = kResultVerifyFailed;
      StopIfInterrupted();
    }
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
    const KorRc rc =
        os_.KorSetPathInfo(destination_, kInfoLevelStandard, &sourceStatus_, kFileStatusLength, 0);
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
  FileHandle sourceHandle_ = 0;
  bool sourceOpen_ = false;
  FileStatus sourceStatus_;
  bool destinationExists_ = false;
  FileStatus destinationStatus_;
  FileHandle destinationHandle_ = 0;
  bool destinationOpenForWriting_ = false;
};

}  // namespace

std::int32_t CopyInUseFile(Context& ctx, const std::string& source, const std::string& destination,
                           std::uint16_t optionFlags) {
  return CopyJob(ctx, source, destination, optionFlags).Run();
}

}  // namespace kelvarix
