#include "core/visible_text.h"

#include <cstddef>

namespace kelvarix {

namespace {

constexpr unsigned char kDelete = 0x7F;
constexpr unsigned char kFirstPrintable = 0x20;  // the blank

// The control characters that have an escape of their own.
struct NamedEscape {
  char control;
  char letter;
};
constexpr NamedEscape kNamedEscapes[] = {{'\a', 'a'}, {'\b', 'b'}, {'\t', 't'}, {'\n', 'n'},
                                         {'\v', 'v'}, {'\f', 'f'}, {'\r', 'r'}};

// The well-formed UTF-8 sequences by their first byte: how long the
// sequence is, and the range of its second byte. The narrower ranges leave
// out the overlong forms (E0, F0), the surrogates (ED) and the code points
// past U+10FFFF (F4); every later byte is 80 to BF. C0, C1 and F5 to FF
// start none.
struct LeadByte {
  unsigned char first, last;  // the first bytes this row is for
  std::size_t length;
  unsigned char low, high;  // the range of the second byte
};
constexpr LeadByte kLeadBytes[] = {
    {0xC2, 0xDF, 2, 0x80, 0xBF}, {0xE0, 0xE0, 3, 0xA0, 0xBF}, {0xE1, 0xEC, 3, 0x80, 0xBF},
    {0xED, 0xED, 3, 0x80, 0x9F}, {0xEE, 0xEF, 3, 0x80, 0xBF}, {0xF0, 0xF0, 4, 0x90, 0xBF},
    {0xF1, 0xF3, 4, 0x80, 0xBF}, {0xF4, 0xF4, 4, 0x80, 0x8F},
};
constexpr unsigned char kContinuationLow = 0x80, kContinuationHigh = 0xBF;

// The C1 controls, U+0080 to U+009F, are C2 80 to C2 9F in UTF-8.
constexpr unsigned char kC1Lead = 0xC2, kC1SecondHigh = 0x9F;

unsigned char ByteAt(std::string_view text, std::size_t at) {
  return static_cast<unsigned char>(text[at]);
}

// The length of the valid sequence of two or more bytes that starts at
// `at`, or 0 where none does there.
std::size_t SequenceLength(std::string_view text, std::size_t at) {
  const unsigned char first = ByteAt(text, at);
  for (const LeadByte& lead : kLeadBytes) {
    if (first < lead.first || first > lead.last) continue;
    if (text.size() - at < lead.length) return 0;
    const unsigned char second = ByteAt(text, at + 1);
    if (second < lead.low || second > lead.high) return 0;
    for (std::size_t i = 2; i < lead.length; ++i) {
      const unsigned char next = ByteAt(text, at + i);
      if (next < kContinuationLow || next > kContinuationHigh) return 0;
    }
    return lead.length;
  }
  return 0;
}

bool IsC1Control(std::string_view sequence) {
  return sequence.size() == 2 && ByteAt(sequence, 0) == kC1Lead &&
         ByteAt(sequence, 1) <= kC1SecondHigh;
}

void AppendOctal(std::string& out, unsigned char byte) {
  out += '\\';
  out += static_cast<char>('0' + (byte >> 6));
  out += static_cast<char>('0' + ((byte >> 3) & 7));
  out += static_cast<char>('0' + (byte & 7));
}

void AppendHex(std::string& out, unsigned char byte) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += "\\x";
  out += kDigits[byte >> 4];
  out += kDigits[byte & 0xF];
}

// One byte that is ASCII: as it is where printable, else its escape.
void AppendAscii(std::string& out, char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= kFirstPrintable && byte != kDelete) {
    out += c;
    return;
  }
  for (const NamedEscape& named : kNamedEscapes) {
    if (named.control == c) {
      out += '\\';
      out += named.letter;
      return;
    }
  }
  AppendOctal(out, byte);
}

}  // namespace

std::string VisibleText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    if (ByteAt(text, at) <= kDelete) {
      AppendAscii(out, text[at++]);
      continue;
    }
    const std::string_view sequence = text.substr(at, SequenceLength(text, at));
    if (sequence.empty()) {
      AppendHex(out, ByteAt(text, at++));  // the byte after it is looked at afresh
    } else if (IsC1Control(sequence)) {
      for (const char c : sequence) AppendHex(out, static_cast<unsigned char>(c));
    } else {
      out.append(sequence);
    }
    at += sequence.size();
  }
  return out;
}

}  // namespace kelvarix
