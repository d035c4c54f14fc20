#include "copy/destination_file.h"

namespace kelvarix {

DestinationFile::~DestinationFile() {
  CloseWriter();
  if (written_ && !kept_) os_.KorDeleteFile(status_);
  if (!written_ && cleared_) {
    os_.KorSetFileInfo(status_, InfoLevel::kStandard, &original_, kFileStatusLength);
  }
  if (statusOpen_) os_.KorClose(status_);
}

KorRc DestinationFile::HoldExisting(FileHandle probe) {
  const KorRc rc =
      os_.KorReopen(probe, &status_, OpenAction::kOpenIfExists, OpenMode::StatusOnly());
  statusOpen_ = rc == kNoError;
  return rc;
}

KorRc DestinationFile::ClearAttributes(const FileStatus& original) {
  original_ = original;
  cleared_ = true;
  FileStatus cleared = original;
  cleared.attributes = 0;
  return os_.KorSetFileInfo(status_, InfoLevel::kStandard, &cleared, kFileStatusLength);
}

KorRc DestinationFile::EmptyForWriting() {
  const KorRc rc = os_.KorReopen(status_, &write_, OpenAction::kReplaceIfExists,
                                 OpenMode::Writing(Sharing::kDenyReadWrite));
  writeOpen_ = written_ = rc == kNoError;
  return rc;
}

KorRc DestinationFile::Create(const std::string& path) {
  ActionTaken actionTaken = ActionTaken::kNone;
  KorRc rc = os_.KorOpen(path, &write_, &actionTaken, 0, 0, OpenAction::kCreateIfNew,
                         OpenMode::Writing(Sharing::kDenyReadWrite), nullptr);
  if (rc != kNoError) return rc;
  writeOpen_ = true;
  rc = HoldExisting(write_);
  if (rc == kNoError) {
    written_ = true;
  } else {
    // The write handle is the only way back to the new file: it goes now.
    os_.KorDeleteFile(write_);
    CloseWriter();
  }
  return rc;
}

KorRc DestinationFile::CloseWriter() {
  if (!writeOpen_) return kNoError;
  writeOpen_ = false;
  return os_.KorClose(write_);
}

}  // namespace kelvarix
