// The journal's native protocol (sd_journal_sendv(3)): one datagram per
// entry to /run/systemd/journal/socket, which is where systemd-journald
// listens; the daemon's unit allows AF_UNIX for it.
#pragma once

#include <memory>

#include "base/logging.h"

namespace brimvale {

/// Where systemd-journald takes entries of the native protocol.
inline constexpr const char* kJournalSocket = "/run/systemd/journal/socket";

/// The sink setup_logging hands records with fields to when standard
/// output is the journal. Each field goes as "NAME=value"; a value with a
/// line feed is sent whole (libsystemd encodes it by its length). nullptr
/// when kJournalSocket is not there (a unit with a /run of its own), since
/// libsystemd then drops entries without a word: the records keep going by
/// the stream.
std::unique_ptr<log::JournalSink> native_journal();

}  // namespace brimvale
