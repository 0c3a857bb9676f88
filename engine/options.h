// Every command-line option of quarnelmigrate and quarnelverify, declared
// once: its name, the kind of value it takes and the label the help shows for
// it, its default, its help text and which programs take it. Both programs'
// parsers and help texts, the options page of the documentation, the manual
// pages and the shell completion are made from this table, so none of them
// can name an option another does not know.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

// What an option's value is; the help shows it as the value's label.
enum class ValueKind {
  Flag,      // no value (or true/false after '=')
  Text,      // "string"
  Int,       // "int"
  Duration,  // "duration": 300ms, 1.5s, 2m, 1h
  Size,      // "size": a byte count with units
  Rate,      // "rate": bytes per second with units
  Factor,    // "factor": a decimal number
  File,      // "file"
  Address,   // "address": [HOST]:PORT
  Url,       // "url"
};

std::string_view ValueLabel(ValueKind kind);

// The programs an option belongs to.
enum Programs : unsigned {
  kMigrateProgram = 1,
  kVerifyProgram = 2,
  kBothPrograms = kMigrateProgram | kVerifyProgram,
};

// Which program a text is for.
enum class Program { Migrate, Verify };

struct OptionDecl {
  std::string_view name;  // "--src"
  ValueKind kind;
  std::string_view help;  // the help text, default included
  unsigned programs;      // Programs
  bool required = false;
  // quarnelverify's own help text where the option means something else
  // there (empty: the same as above).
  std::string_view verifyHelp = {};
  // For options only the migration takes: the option changes what or how a
  // migration writes, which quarnelverify names when it refuses it.
  bool shapesWrites = false;

  bool TakenBy(Program p) const { return (programs & (p == Program::Migrate ? kMigrateProgram : kVerifyProgram)) != 0; }
  std::string_view HelpFor(Program p) const { return p == Program::Verify && !verifyHelp.empty() ? verifyHelp : help; }
};

// Every option in the order the migration's help lists them.
std::span<const OptionDecl> OptionTable();

// The options one program takes, in the order its help lists them.
std::vector<const OptionDecl*> OptionsOf(Program p);

// The declaration of a name ("--src"), or null.
const OptionDecl* FindOption(std::string_view name);

// What a program's help says besides its options.
struct ProgramText {
  Program program = Program::Migrate;
  std::string name;           // as the usage line shows it
  std::string_view intro;     // paragraphs between the usage line and the options; may be empty
  std::string_view statuses;  // the exit statuses, heading included, without a final line end
};

// The help text: the usage line, the intro, the options the program takes
// with their value labels, the help options and the exit statuses; no final
// line end.
std::string UsageText(const ProgramText& text);

// One help row: the option and its value label, then its help text in a
// column of its own; a left part too wide for the column puts the text on
// the next line.
std::string HelpRow(std::string_view left, std::string_view help);

}  // namespace engine
