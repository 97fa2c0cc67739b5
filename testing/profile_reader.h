#pragma once
// Reads a profile the program wrote with an independent decoder: protoc
// with the published profile.proto (Debian's protobuf-compiler and
// golang-github-google-pprof-dev), so a fault in our encoder cannot hide
// behind the same fault in a reader of ours.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/error.h"

namespace tq::testing {

struct DecodedProfile {
  struct Sample {
    std::vector<std::uint64_t> locations;  // innermost first
    std::vector<std::int64_t> values;
  };
  std::vector<std::string> strings;
  std::vector<std::string> sampleTypes;  // "type/unit"
  std::string periodType;                // "type/unit"
  std::int64_t period = 0;
  std::vector<Sample> samples;
  std::map<std::uint64_t, std::vector<std::uint64_t>> locationFunctions;
  std::map<std::uint64_t, std::string> functionNames;
  std::vector<std::string> mappingFiles;

  // The function names of a sample's stack, innermost first ("?" for an
  // address without one).
  std::vector<std::string> Stack(const Sample& sample) const;
  // The sum of value `index` over the samples whose stack has a function
  // whose name contains `function`.
  std::int64_t Total(std::string_view function, std::size_t index) const;
};

// Spends `seconds` of this process's CPU time in itself: the hot function
// CPU profiles of a test find (never inlined, so it has a frame of its own).
double BurnCpuForProfiles(double seconds);

// Why profiles cannot be decoded on this machine, or "" when they can.
std::string ProfileReaderUnavailable();
// `raw` is the profile.proto message; `gzipped` its gzip.
core::Result<DecodedProfile> DecodeProfile(std::string_view raw);
core::Result<DecodedProfile> DecodeGzippedProfile(std::string_view gzipped);
// A profile as the API receives it: its gzip in Base64.
core::Result<DecodedProfile> DecodeUploadedProfile(std::string_view base64);

}  // namespace tq::testing
