// The parsers of the fields, one per key (or per kind of number): each
// type-checks its value, quotes it in a refusal only when it cannot be a
// PSK, and stores it in its record. They are the `read` of the rows in
// fields.cc.
#pragma once

#include "config/config.h"
#include "config/field_row.h"
#include "config/record_reader.h"

namespace brimvale::config_internal {

// Of a PortConfig. A Number field is read into the row's member.
Result<void> read_port_psk(const FieldRow<PortConfig>& row, ReadContext& context, NodeRef value,
                           const Place& place, PortConfig& port);
Result<void> read_number_setting(const FieldRow<PortConfig>& row, ReadContext& context,
                                 NodeRef value, const Place& place, PortConfig& port);
Result<void> read_reject(const FieldRow<PortConfig>& row, ReadContext& context, NodeRef value,
                         const Place& place, PortConfig& port);
/// A list of addresses or prefixes; an entry is named by its index in the
/// list, "ports.22.guess_exempt[1]", and quoted only when it is shaped like
/// an address.
Result<void> read_exempt(const FieldRow<PortConfig>& row, ReadContext& context, NodeRef value,
                         const Place& place, PortConfig& port);

// Of the file. A port given twice in `ports` is a warning; the later entry
// is used.
Result<void> read_ports(const FieldRow<Config>& row, ReadContext& context, NodeRef value,
                        const Place& place, Config& config);
Result<void> read_global(const FieldRow<Config>& row, ReadContext& context, NodeRef value,
                         const Place& place, Config& config);
Result<void> read_leave_policy(const FieldRow<Config>& row, ReadContext& context, NodeRef value,
                               const Place& place, Config& config);
Result<void> read_status_group(const FieldRow<Config>& row, ReadContext& context, NodeRef value,
                               const Place& place, Config& config);
Result<void> read_log_group(const FieldRow<Config>& row, ReadContext& context, NodeRef value,
                            const Place& place, Config& config);

}  // namespace brimvale::config_internal
