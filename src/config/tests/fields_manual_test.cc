// The manual's table of fields: brimvale-config-fields names every field
// with its default and its range, and fill_fields.cmake puts that table in
// place of its marker line, and nowhere else.
#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "config/field_text.h"
#include "config/fields.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace brimvale::config_internal {
namespace {

using testing::run_program;
using testing::TempDir;

std::string fields_output() {
  auto run = run_program({BRIMVALE_CONFIG_FIELDS}, std::chrono::seconds(60));
  if (!run || run->status != 0) {
    ADD_FAILURE() << "brimvale-config-fields: " << (run ? run->err : run.error());
    return {};
  }
  return run->out;
}

/// The table's row for a field: from the line that begins with its name and
/// a tab to the end of its last cell, the first "T}" that ends a line.
std::string row_of(const std::string& table, std::string_view name) {
  const std::size_t start = table.find("\n" + std::string(name) + "\t");
  if (start == std::string::npos) return {};
  const std::size_t end = table.find("\nT}\n", start);
  if (end == std::string::npos) return {};
  return table.substr(start + 1, end + 3 - start);
}

template <typename Record>
void expect_rows(const std::string& table, const RecordFields<Record>& fields) {
  for (const FieldInfo& field : fields.rows) {
    const std::string line = row_of(table, field.name);
    ASSERT_FALSE(line.empty()) << field.name << " is not in\n" << table;
    EXPECT_NE(line.find("T{\n" + default_text(field) + "\nT}"), std::string::npos)
        << field.name << ": " << line;
    if (field.kind == FieldKind::Number) {
      EXPECT_NE(line.find(range_text(field, true)), std::string::npos)
          << field.name << ": " << line;
    }
  }
}

TEST(FieldsManualTest, NamesEveryFieldWithItsDefaultAndRange) {
  const std::string table = fields_output();
  ASSERT_TRUE(table.starts_with(".TS\n")) << table;
  ASSERT_TRUE(table.ends_with(".TE\n")) << table;
  expect_rows(table, file_fields());
  expect_rows(table, port_fields());
  // Spelled out once, so that a row that lost its number would be seen.
  EXPECT_NE(row_of(table, "period").find("\n1 to 86400 seconds\nT}\tT{\n30\nT}"),
            std::string::npos);
  EXPECT_NE(row_of(table, "guess_limit")
                .find("\n0 (no limit) to 1000000 attempts a second\nT}\tT{\n10\nT}"),
            std::string::npos);
  EXPECT_NE(row_of(table, "log_group").find("\nan nflog group from 0 to 65535\nT}\tT{\n2701\nT}"),
            std::string::npos);
}

/// Runs fill_fields.cmake as a script on the page in, writing out.
std::expected<testing::ProgramResult, std::string> fill_fields(const std::filesystem::path& in,
                                                               const std::filesystem::path& out) {
  return run_program({BRIMVALE_CMAKE, "-DIN=" + in.string(), "-DOUT=" + out.string(),
                      std::string("-DFIELDS=") + BRIMVALE_CONFIG_FIELDS, "-P",
                      BRIMVALE_FILL_FIELDS},
                     std::chrono::seconds(60));
}

TEST(FieldsManualTest, FillFieldsReplacesTheMarkerLineOnly) {
  TempDir dir;
  const std::string page =
      ".TH PAGE 5\n.SH FIELDS\n@CONFIG_FIELDS@\nnot @CONFIG_FIELDS@ alone; kept\n.SH END\n";
  const auto in = dir.write("page.5.in", page);
  const auto out = dir.path() / "page.5";
  auto run = fill_fields(in, out);
  ASSERT_TRUE(run.has_value()) << run.error();
  ASSERT_EQ(run->status, 0) << run->err;
  std::ifstream filled(out);
  std::stringstream text;
  text << filled.rdbuf();
  EXPECT_EQ(text.str(), ".TH PAGE 5\n.SH FIELDS\n" + fields_output() +
                            "not @CONFIG_FIELDS@ alone; kept\n.SH END\n");
}

TEST(FieldsManualTest, FillFieldsRefusesAPageWithoutTheMarker) {
  TempDir dir;
  const auto in = dir.write("page.5.in", ".TH PAGE 5\n @CONFIG_FIELDS@\n");
  const auto out = dir.path() / "page.5";
  auto run = fill_fields(in, out);
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_NE(run->status, 0);
  EXPECT_NE(run->err.find("has no line @CONFIG_FIELDS@"), std::string::npos) << run->err;
}

}  // namespace
}  // namespace brimvale::config_internal
