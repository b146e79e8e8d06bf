#pragma once
// Loading the configuration file "ostrel.ini" into the device table and globals.
//
// How the file is read, where Windows' profile functions leave room to choose:
// - section and key names match in any case of the ASCII letters;
// - blanks (spaces and tabs) around section names, key names and values are dropped;
// - a value enclosed in a matching pair of double or single quotes loses them;
// - a value is read up to its first 2047 characters (bytes), after the quotes are removed;
// - a line whose first non-blank character is ';' is a comment; a line starting with '#'
//   is an ordinary line, as Windows reads it, so "#Key=v" names the key "#Key", which the
//   gateway never asks for;
// - "key = value ; text" keeps "value ; text": there are no comments after a value;
// - a UTF-8 byte-order mark at the very start of the file is skipped;
// - a section named twice is one section; of a key given twice the first occurrence wins;
// - a section header is the text between '[' and the first ']' on its line; a line that
//   starts with '[' but has no ']' is an ordinary line of the current section;
// - lines before the first section header, and lines without '=', are ignored;
// - lines end in CR LF, LF or CR alone;
// - a NUL byte ends the text of its line: the rest of that line is ignored.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Reads "ostrel.ini" from the executable's directory; false when there is no
// such file or the directory cannot be found. An error while reading is raised
// to the caller.
bool LoadIni();
// The same from an explicit path. False, with nothing stored, when nothing exists at
// `path`. Raises std::runtime_error, with nothing stored, when something exists there
// that cannot be read: a directory or any other file that is not a regular file, a file
// without read permission, or a failure part-way through reading.
bool LoadIniFrom(const std::string& path);
// The whole file at `path` as LoadIniFrom reads it; none when nothing exists there.
// Raises std::runtime_error as LoadIniFrom does.
std::optional<std::string> ReadIniFile(const std::string& path);

// One value the loader asked for, and what the file gave it.
struct IniValueRead {
  std::string section;              // as the loader asks for it, e.g. "Dev5"
  std::string key;
  int line = 0;                     // line of the occurrence used, from 1; 0 when absent
  std::string text;                 // the value's text as read; empty when absent
  bool integer = false;             // read as an integer
  std::optional<int32_t> parsed;    // integer keys: the text as a number, none when it is not one
};

// Told of every value the loader reads, in the loader's order.
class IniReadListener {
 public:
  virtual ~IniReadListener() = default;
  virtual void ValueRead(const IniValueRead& read) = 0;
};

// Stores every configuration value found in `contents`, the text of a configuration
// file, into the serial settings and entries 0 to 247 of `Devs`; absent keys take their
// defaults. `listener`, when given, hears of each value read.
void LoadIniText(const std::string& contents, IniReadListener* listener = nullptr);

// One line of a configuration file as the loader takes it.
struct IniLine {
  enum class Kind {
    Blank,     // nothing but blanks
    Comment,   // first non-blank character ';'
    Section,   // a section header: `section` holds its name
    Entry,     // key=value inside a section: `section`, `key`, `value`
    Outside,   // key=value before the first section header: ignored
    Other,     // any other line (no '='): ignored
  };
  int number = 0;     // from 1; CR LF, LF and CR each end one line
  Kind kind = Kind::Blank;
  std::string section;
  std::string key;
  std::string value;  // as written, blanks trimmed, quotes kept
};
// Every line of `contents`, classified by the loader's own rules.
std::vector<IniLine> ParseIniLines(const std::string& contents);

// `text` as a configuration integer (the rules of StrToIntDef); none when it is not one.
std::optional<int32_t> ParseIniInteger(const std::string& text);

// The integer conversion of configuration values: optional leading blanks and
// sign, then decimal (signed 32-bit) or hexadecimal after "$", "x", "X", "0x",
// "0X" (at most 8 significant digits, a 32-bit pattern); anything else gives `def`.
// Leading blanks are spaces only (a tab gives `def`); trailing blanks give `def`.
// A "-" before a hexadecimal number negates the pattern modulo 2^32: "-$10" is -16,
// "-$FFFFFFFF" is 1 and "-$80000000" is -2147483648.
int32_t StrToIntDef(const std::string& text, int32_t def);

// Whether a Protocol= value asks for RTU frames over TCP ("RTU", in any case); anything else
// is Modbus TCP.
bool IsRtuProtocol(const std::string& value);
