#include "platform/linux/dos_attributes.h"

#include <cstddef>

namespace kelvarix {

namespace {

std::optional<std::uint32_t> ParseHex(std::string_view text) {
  if (text.size() < 3 || text.size() > 10 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) {
    return std::nullopt;
  }
  std::uint32_t word = 0;
  for (char c : text.substr(2)) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return std::nullopt;
    word = (word << 4) | static_cast<std::uint32_t>(digit);
  }
  return word;
}

std::uint32_t LittleEndian32(std::string_view bytes, std::size_t offset) {
  std::uint32_t word = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    word |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
  }
  return word;
}

// Samba's blob: a NUL-terminated text (padded to an even length), a 16-bit
// version, the version again as 32 bits, then the version's record. Version
// 1 starts with the attribute word; the later ones with a word of valid
// flags, then the attribute word.
std::optional<std::uint32_t> ParseBlob(std::string_view value) {
  const std::size_t textEnd = value.find('\0');
  if (textEnd == std::string_view::npos) return std::nullopt;
  const std::size_t versionAt = (textEnd + 2) & ~std::size_t{1};
  if (value.size() < versionAt + 2) return std::nullopt;
  const auto version =
      static_cast<std::uint16_t>(static_cast<unsigned char>(value[versionAt]) |
                                 (static_cast<unsigned char>(value[versionAt + 1]) << 8));
  const std::size_t recordAt = versionAt + 6;
  const std::size_t attribAt = version == 1 ? recordAt : recordAt + 4;
  if (version < 1 || version > 5 || value.size() < attribAt + 4) return std::nullopt;
  return LittleEndian32(value, attribAt);
}

}  // namespace

std::optional<std::uint32_t> ParseDosAttrib(std::string_view value) {
  std::string_view text = value;
  if (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  if (auto word = ParseHex(text)) return word;
  // Old blobs start with the hex text too; newer ones with an empty text.
  const std::size_t textEnd = value.find('\0');
  if (textEnd != std::string_view::npos && textEnd > 0) {
    if (auto word = ParseHex(value.substr(0, textEnd))) return word;
  }
  return ParseBlob(value);
}

std::string FormatDosAttrib(std::uint32_t attributes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  do {
    hex.insert(hex.begin(), kDigits[attributes & 0xF]);
    attributes >>= 4;
  } while (attributes != 0);
  return "0x" + hex;
}

}  // namespace kelvarix
