// The configuration's fields, one row each (see field_row.h): the reader
// reads by the rows, validation checks their ranges, the hints of a refusal
// and the manual's table of fields are made from them, so that a field's
// facts are written once.
#pragma once

#include <string>

#include "config/config.h"
#include "config/field_row.h"

namespace brimvale::config_internal {

/// The settings of a port, and of `global`.
const RecordFields<PortConfig>& port_fields();
/// The keys at the root of the file.
const RecordFields<Config>& file_fields();

/// Every field as rows of a tbl(1) table for a manual page, between .TS and
/// .TE: key, values, default, example; the file's keys, then a port's.
std::string manual_table();

}  // namespace brimvale::config_internal
