// The names a directory lists, read from its own descriptor: functions of a
// descriptor only, so that the benchmark's bare walk lists as the layer
// lists.
#pragma once

#include <string>
#include <vector>

#include "platform/kor_types.h"

namespace kelvarix {

// Whether `name` matches a search's wildcard ("*.*" and "*" match all).
bool MatchesPattern(const std::string& wildcard, const std::string& name);

// The names of the entries of the directory open on `directory` (opened to
// read) that match `wildcard`, without "." and "..", in byte order. Returns
// 0 or the host's code.
KorRc ListNames(int directory, const std::string& wildcard, std::vector<std::string>* names);

}  // namespace kelvarix
