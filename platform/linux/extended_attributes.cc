#include "platform/linux/extended_attributes.h"

#include <sys/xattr.h>

#include <cerrno>
#include <optional>
#include <string_view>

#include "platform/linux/dos_record.h"
#include "platform/linux/host_errors.h"

namespace kelvarix {

namespace {

// How often a list or a value that keeps changing between its measure and
// its reading is read again before the change counts as a failure.
constexpr int kAttempts = 8;

// The labels the system keeps on every file by its own rules: a copy that
// carries none of them keeps the one its destination was given.
bool KeptByTheSystem(std::string_view name) {
  return name == "security.selinux" || name == "security.ima" || name == "security.evm";
}

// The names of the attributes of the file open on `fd`; none where its file
// system keeps none.
KorRc ListNames(int fd, std::vector<std::string>* names) {
  for (int attempt = 1;; ++attempt) {
    const ssize_t measured = flistxattr(fd, nullptr, 0);
    if (measured < 0) return errno == EOPNOTSUPP ? kNoError : LastHostError();
    std::string list(static_cast<std::size_t>(measured), '\0');
    const ssize_t got = measured == 0 ? 0 : flistxattr(fd, list.data(), list.size());
    if (got < 0 && errno == ERANGE && attempt < kAttempts) continue;
    if (got < 0) return LastHostError();
    list.resize(static_cast<std::size_t>(got));
    for (std::size_t at = 0; at < list.size();) {
      const std::size_t end = list.find('\0', at);
      const std::size_t stop = end == std::string::npos ? list.size() : end;
      if (stop > at) names->push_back(list.substr(at, stop - at));
      at = stop + 1;
    }
    return kNoError;
  }
}

// The value of the attribute `name`; none where it has gone meanwhile.
KorRc ReadValue(int fd, const std::string& name, std::optional<std::string>* value) {
  value->reset();
  for (int attempt = 1;; ++attempt) {
    const ssize_t measured = fgetxattr(fd, name.c_str(), nullptr, 0);
    if (measured < 0 && errno == EOPNOTSUPP) return kNoError;
    if (measured < 0) return errno == ENODATA ? kNoError : LastHostError();
    std::string bytes(static_cast<std::size_t>(measured), '\0');
    const ssize_t got = measured == 0 ? 0 : fgetxattr(fd, name.c_str(), bytes.data(), bytes.size());
    if (got < 0 && errno == ERANGE && attempt < kAttempts) continue;
    if (got < 0) return errno == ENODATA ? kNoError : LastHostError();
    bytes.resize(static_cast<std::size_t>(got));
    *value = std::move(bytes);
    return kNoError;
  }
}

const ExtendedAttribute* Named(const ExtendedAttributes& attributes, const std::string& name) {
  for (const ExtendedAttribute& attribute : attributes) {
    if (attribute.name == name) return &attribute;
  }
  return nullptr;
}

// Where the last call was refused because the file system keeps no such
// attribute or the user may not change it, `name` is left out: true. Any
// other failure is one.
bool LeftOut(const std::string& name, std::vector<AttributeLeftOut>* leftOut) {
  if (errno != EOPNOTSUPP && errno != EPERM && errno != EACCES) return false;
  leftOut->push_back({name, CodeOfHostError(errno)});
  return true;
}

}  // namespace

KorRc ReadExtendedAttribute(int fd, const std::string& name, std::optional<std::string>* value) {
  return ReadValue(fd, name, value);
}

KorRc ReadExtendedAttributes(int fd, ExtendedAttributes* attributes) {
  attributes->clear();
  std::vector<std::string> names;
  const KorRc rc = ListNames(fd, &names);
  if (rc != kNoError) return rc;
  for (std::string& name : names) {
    if (name == kDosAttribName) continue;
    std::optional<std::string> value;
    const KorRc read = ReadValue(fd, name, &value);
    if (read != kNoError) return read;
    if (value) attributes->push_back({std::move(name), std::move(*value)});
  }
  return kNoError;
}

KorRc GiveExtendedAttributes(int fd, const ExtendedAttributes& attributes,
                             std::vector<AttributeLeftOut>* leftOut) {
  ExtendedAttributes own;
  const KorRc rc = ReadExtendedAttributes(fd, &own);
  if (rc != kNoError) return rc;
  for (const ExtendedAttribute& attribute : own) {
    if (Named(attributes, attribute.name) != nullptr || KeptByTheSystem(attribute.name)) continue;
    if (fremovexattr(fd, attribute.name.c_str()) == 0 || errno == ENODATA) continue;
    if (!LeftOut(attribute.name, leftOut)) return LastHostError();
  }
  for (const ExtendedAttribute& attribute : attributes) {
    const ExtendedAttribute* present = Named(own, attribute.name);
    if (present != nullptr && present->value == attribute.value) continue;
    if (fsetxattr(fd, attribute.name.c_str(), attribute.value.data(), attribute.value.size(), 0) ==
        0) {
      continue;
    }
    if (!LeftOut(attribute.name, leftOut)) return LastHostError();
  }
  return kNoError;
}

}  // namespace kelvarix
