#pragma once
// What a capture heard, kept between runs: a restart, a close or a lost link never wipes which
// transmitters were heard, how often, when last, nor since when supervision runs. One line a
// transmitter heard; the names stay in the site's list.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/transmitters.hpp"

namespace nira::capture {

struct KeptHeard {
    std::vector<Transmitter> rows;  // each heard, without name or walk test
    std::uint64_t testMessages = 0;
    std::optional<TimePoint> supervisedSince;
};

std::string keptText(const TransmitterTable& table);
// Throws std::runtime_error with a sentence ("line 3: ...") when the text is not such a record.
KeptHeard readKept(std::string_view text);

// Written through a file of its own and renamed over the old one: a crash or a full disk leaves
// the old record whole. False with the reason in `error`.
bool writeKept(const std::filesystem::path& file, const TransmitterTable& table,
               std::string& error);

// The record of an earlier run, if there is one. One that cannot be read is set aside under
// another name (never lost, never in the way) and `said` tells what happened to it.
std::optional<KeptHeard> loadKept(const std::filesystem::path& file, std::string& said);

// Into `table`: the rows' counts, the test messages, and, when it supervises now, the beginning
// of the supervision that went on then.
void restoreKept(TransmitterTable& table, const KeptHeard& kept);

}  // namespace nira::capture
