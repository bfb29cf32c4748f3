// brimvale-config-fields: prints the configuration's table of fields as a
// tbl(1) table for the manual page, from the same rows the reader reads
// by. cmake/fill_fields.cmake puts it into the page.
#include <cstdio>

#include "config/fields.h"

int main() {
  const std::string table = brimvale::config_internal::manual_table();
  return std::fwrite(table.data(), 1, table.size(), stdout) == table.size() &&
                 std::fflush(stdout) == 0
             ? 0
             : 1;
}
