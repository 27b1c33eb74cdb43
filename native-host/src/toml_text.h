// TOML text of a page's front matter. convertToTomlTree checks a JSON value
// tree and turns it into a TOML tree; writeTomlText writes that tree as the
// exact text that goes between the "+++" lines of a content file. Both are
// pure: the same value tree always gives the same bytes, whatever the order
// of its members, and every text written is valid TOML 1.0.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "json_reader.h"
#include "status.h"

namespace lindenmoor {

// A value that stands on one line after "key = ".
struct TomlValue {
  enum class Kind { String, Number, Boolean, Array };

  TomlValue() = default;
  // Arrays nested deep are taken apart level by level, not by destructors
  // nested as deep.
  ~TomlValue();
  TomlValue(const TomlValue&) = default;
  TomlValue(TomlValue&&) noexcept = default;
  TomlValue& operator=(const TomlValue&) = default;
  TomlValue& operator=(TomlValue&&) noexcept = default;

  Kind kind = Kind::String;
  std::string text;
  double number = 0;
  bool boolean = false;
  std::vector<TomlValue> elements;  // of an Array, in order; kinds may mix
};

struct TomlTable;

struct TomlEntry {
  enum class Kind { Value, Table, TableArray };

  Kind kind = Kind::Value;
  TomlValue value;  // of a Value
  // A Table holds exactly one table here; a TableArray its tables in order.
  std::vector<TomlTable> tables;
};

struct TomlTable {
  // Declared here, defined out of line: entries hold pairs with TomlEntry,
  // which holds tables, and some standard libraries can only complete such
  // pairs once this class is.
  TomlTable();
  // Tables nested deep are taken apart level by level, not by destructors
  // nested as deep.
  ~TomlTable();
  TomlTable(const TomlTable&);
  TomlTable(TomlTable&&) noexcept;
  TomlTable& operator=(const TomlTable&);
  TomlTable& operator=(TomlTable&&) noexcept;

  // Keys are unique; their order here does not matter, the writer sorts.
  std::vector<std::pair<std::string, TomlEntry>> entries;
};

// Builds the TOML tree of a JSON object. Fails with
// "cannot convert type KIND to Tree" for the first value that has no TOML
// form: a null ("<nil>"), an object inside an array value ("object"), or an
// element of an array of tables that is not an object (its JSON kind name).
// On failure *out is left empty.
Status convertToTomlTree(const JsonValue& object, TomlTable* out);

// The TOML text of a table: value entries, then sub-tables and arrays of
// tables, each group sorted by the keys' bytes; two more spaces of indentation
// per level of nesting; one empty line before every header. Empty for an
// empty table, otherwise ending with a line feed.
std::string writeTomlText(const TomlTable& table);

// The same text into *out, unless it would be longer than limit bytes:
// then *out is empty and the failure says so ("its TOML text would be
// longer than N bytes"). The writer stops there, so a tree whose text would
// be huge (every header repeats the path above it, so deep nesting grows the
// text with the square of its depth) costs no more than limit.
Status writeTomlText(const TomlTable& table, size_t limit, std::string* out);

// The number as the TOML text writes it ("3.0", "0.1", "-0.0").
std::string tomlNumber(double value);

}  // namespace lindenmoor
