// Checks every compiled schema file against a hand-written description of its expected shape
// (testdata/<dir>/<File>.descr), so that a field number, label, type, packing, oneof or enum value that drifts fails
// loudly.
//
// Fixture format, one element per line, fields separated by single spaces; '#' starts a comment line:
//   file <registered path> package=<pkg> [messages=N] [enums=N] [fields=N]
//   message <full name>
//   field <message full name>.<field name> <number> <optional|required|repeated> <type> [packed] [oneof=<name>]
//   enum <full name> <NAME>=<number> ...
// <type> is a scalar type name, enum:<full enum name> or message:<full message name>. Fields of a message are listed
// in declaration order; messages and enums compare as sets. Counts include nested types and every field.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// From the build, since a compiler cache may compile with paths relative to wherever the build ran.
fs::path SchemaRoot() { return fs::path(PELLIX_PROTO_SOURCE_DIR); }
// Names in reports are made relative to this directory, so they read the same wherever the
// checkout lies.
fs::path FixtureRoot() { return SchemaRoot() / "testdata"; }

// Label, type and oneof stay as text, because Compare turns the generated side into the same words
// and compares strings. An empty oneof means that none was listed.
struct ExpectedField {
  std::string name;
  int number = 0;
  std::string label;
  std::string type;
  bool packed = false;
  std::string oneof;
  int line = 0;
};

struct ExpectedMessage {
  int line = 0;
  std::vector<ExpectedField> fields;
};

// Values keep their fixture order, and Compare checks them as a sequence, so a reordered enum
// counts as a difference.
struct ExpectedEnum {
  int line = 0;
  std::vector<std::pair<std::string, int>> values;
};

struct ExpectedFile {
  std::string where;  // "<fixture>:<line>" of the file line
  std::string name;
  std::string package;
  // A count left out of the file line stays empty and is not checked.
  std::optional<int> message_count, enum_count, field_count;
  std::map<std::string, ExpectedMessage> messages;
  std::map<std::string, ExpectedEnum> enums;
};

// One fixture may hold several 'file' lines. Errors are collected next to whatever could be
// parsed, so a single run reports all of them.
struct Fixture {
  fs::path path;
  std::vector<ExpectedFile> files;
  std::vector<std::string> errors;  // parse errors, already prefixed with "<path>:<line>: "
};

// Runs of whitespace count as one separator and no empty word is ever produced, so the first
// character of a returned word can be read without a check.
std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// The whole text has to be a number that fits an int: "12x", "+5", an empty text and an
// overflowing value all give nullopt, while "-1" is accepted.
std::optional<int> ParseInt(std::string_view text) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// substr cuts the length to what is there, so a text shorter than the prefix simply compares
// unequal.
bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Reads the fixture in one pass. Every element belongs to the latest 'file' line, and a faulty
// line is recorded before parsing goes on with the next one.
Fixture ParseFixture(const fs::path& path) {
  Fixture fx{.path = path, .files = {}, .errors = {}};
  std::ifstream in(path);
  if (!in) {
    fx.errors.push_back(path.string() + ": cannot be read");
    return fx;
  }
  const std::string rel = fs::relative(path, FixtureRoot()).string();
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    ++n;
    // Lines from a CRLF file keep their '\r'. Split would drop it as whitespace, but the error
    // texts quote the raw line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto words = Split(line);
    // A blank line gives no words, so emptiness has to be tested before words[0] is touched.
    if (words.empty() || words[0][0] == '#') continue;
    const std::string at = rel + ":" + std::to_string(n) + ": ";
    // Only records the error; each caller decides whether the line can still be used or has to be
    // skipped.
    auto fail = [&](const std::string& what) { fx.errors.push_back(at + what + " in \"" + line + "\""); };
    const std::string& kind = words[0];
    if (kind == "file") {
      if (words.size() < 3 || !StartsWith(words[2], "package=")) {
        fail("expected 'file <path> package=<pkg> [counts]'");
        continue;
      }
      ExpectedFile want;
      want.where = rel + ":" + std::to_string(n);
      want.name = words[1];
      // 8 is the length of "package=", so "package=WACommon" leaves "WACommon".
      want.package = words[2].substr(8);
      bool ok = true;
      for (size_t i = 3; i < words.size(); ++i) {
        auto eq = words[i].find('=');
        // For "messages=3", eq is 8 and the value 3. Without a '=' the value is nullopt, and the
        // key below becomes the whole word, which ends in the error for a bad count.
        auto value = eq == std::string::npos ? std::nullopt : ParseInt(std::string_view(words[i]).substr(eq + 1));
        std::string key = words[i].substr(0, eq);
        if (!value) ok = false;
        else if (key == "messages") want.message_count = value;
        else if (key == "enums") want.enum_count = value;
        else if (key == "fields") want.field_count = value;
        else ok = false;
      }
      if (!ok) fail("bad count (messages=N, enums=N or fields=N)");
      // Stored even after a bad count, so that the elements below attach to this file and not to
      // the one before it.
      fx.files.push_back(std::move(want));
      continue;
    }
    if (fx.files.empty()) {
      fail("element before any 'file' line");
      continue;
    }
    // Taken anew for each line, since a push_back to fx.files may move the elements and leave an
    // older reference dangling.
    ExpectedFile& file = fx.files.back();
    // The added dot keeps a longer package name from matching: with package WACommon,
    // "WACommon.MessageKey" passes and "WACommonX.Key" does not.
    auto in_package = [&](const std::string& name) { return StartsWith(name, file.package + "."); };
    if (kind == "message") {
      // A second listing leaves the first entry in place, and fields that follow are added to that
      // first entry.
      if (words.size() != 2 || !in_package(words[1]))
        fail("expected 'message <full name in package " + file.package + ">'");
      else if (!file.messages.emplace(words[1], ExpectedMessage{.line = n, .fields = {}}).second)
        fail("message listed twice");
    } else if (kind == "enum") {
      if (words.size() < 3 || !in_package(words[1])) {
        fail("expected 'enum <full name> <NAME>=<number> ...'");
        continue;
      }
      ExpectedEnum want{.line = n, .values = {}};
      for (size_t i = 2; i < words.size(); ++i) {
        auto eq = words[i].find('=');
        auto value = eq == std::string::npos ? std::nullopt : ParseInt(std::string_view(words[i]).substr(eq + 1));
        // Also rejects a word such as "=3", which has a number but no name. The enum is still
        // stored without the bad value.
        if (!value || eq == 0) fail("bad enum value '" + words[i] + "'");
        else want.values.emplace_back(words[i].substr(0, eq), *value);
      }
      if (!file.enums.emplace(words[1], std::move(want)).second) fail("enum listed twice");
    } else if (kind == "field") {
      if (words.size() < 5) {
        fail("expected 'field <message>.<name> <number> <label> <type> [packed] [oneof=<name>]'");
        continue;
      }
      // The last dot separates the field from its message, which also works for nested messages:
      // "WACommon.MessageKey.id" gives "WACommon.MessageKey" and "id". Without a dot the message
      // is empty, and the lookup below fails before dot + 1 is used.
      auto dot = words[1].rfind('.');
      std::string message = dot == std::string::npos ? "" : words[1].substr(0, dot);
      // Looks only in the current file, so a 'message' line has to come before its 'field' lines.
      auto it = file.messages.find(message);
      if (it == file.messages.end()) {
        fail("field of a message not listed above it");
        continue;
      }
      ExpectedField field{.name = words[1].substr(dot + 1), .number = 0, .label = words[3], .type = words[4],
                      .packed = false, .oneof = "", .line = n};
      auto number = ParseInt(words[2]);
      if (!number) fail("bad field number");
      // The field is kept with number 0 after a parse error, so that it still takes its place in
      // the order check.
      field.number = number.value_or(0);
      if (field.label != "optional" && field.label != "required" && field.label != "repeated") fail("bad label");
      // Flags may come in any order; 6 is the length of "oneof=", so "oneof=content" leaves
      // "content".
      for (size_t i = 5; i < words.size(); ++i) {
        if (words[i] == "packed") field.packed = true;
        else if (StartsWith(words[i], "oneof=")) field.oneof = words[i].substr(6);
        else fail("unknown field flag '" + words[i] + "'");
      }
      // The order of these calls becomes the expected declaration order. A field listed twice is
      // not rejected here, but makes the order lists in Compare differ.
      it->second.fields.push_back(std::move(field));
    } else {
      fail("unknown element '" + kind + "'");
    }
  }
  return fx;
}

std::vector<fs::path> FixturePaths() {
  std::vector<fs::path> paths;
  std::error_code ec;
  // A missing testdata directory gives an empty list; without this test the iterator below would
  // throw.
  if (!fs::is_directory(FixtureRoot(), ec)) return paths;
  for (const auto& entry : fs::recursive_directory_iterator(FixtureRoot()))
    if (entry.is_regular_file() && entry.path().extension() == ".descr") paths.push_back(entry.path());
  // Directory iteration has no defined order. Sorting keeps the test order stable and fixes which
  // fixture ReportsADriftingFixture takes as the first.
  std::sort(paths.begin(), paths.end());
  return paths;
}

// The words have to match those that ParseFixture accepts as labels, since Compare checks them as
// text.
std::string LabelName(const FieldDescriptor& f) {
  switch (f.label()) {
    case FieldDescriptor::LABEL_OPTIONAL: return "optional";
    case FieldDescriptor::LABEL_REQUIRED: return "required";
    case FieldDescriptor::LABEL_REPEATED: return "repeated";
  }
  return "?";
}

// Enum, message and group types carry the full name of the type they refer to, so a field that
// moves to another type of the same kind is noticed too. Scalars use protobuf's own names, such as
// "int32" or "bytes".
std::string TypeName(const FieldDescriptor& f) {
  if (f.type() == FieldDescriptor::TYPE_ENUM) return "enum:" + f.enum_type()->full_name();
  if (f.type() == FieldDescriptor::TYPE_MESSAGE) return "message:" + f.message_type()->full_name();
  if (f.type() == FieldDescriptor::TYPE_GROUP) return "group:" + f.message_type()->full_name();
  return FieldDescriptor::TypeName(f.type());
}

// Goes down through all nesting levels and adds to both maps under full names. The entry types
// that protobuf makes for map fields are nested types as well, so they are collected and counted.
// The pointers belong to the descriptor pool.
void CollectTypes(const Descriptor& d, std::map<std::string, const Descriptor*>& messages,
                  std::map<std::string, const EnumDescriptor*>& enums) {
  messages[d.full_name()] = &d;
  for (int i = 0; i < d.enum_type_count(); ++i) enums[d.enum_type(i)->full_name()] = d.enum_type(i);
  for (int i = 0; i < d.nested_type_count(); ++i) CollectTypes(*d.nested_type(i), messages, enums);
}

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : " ") + s;
  return out;
}

// Compares one schema file of the generated pool with its fixture; returns one line per difference.
std::vector<std::string> Compare(const std::string& rel, const ExpectedFile& want) {
  std::vector<std::string> diffs;
  // Points at the fixture line of a single element; `head` below is for differences that concern
  // the file as a whole.
  auto at = [&](int line) { return rel + ":" + std::to_string(line) + ": "; };
  // The generated pool knows only schemas linked into this binary, under the path they were
  // compiled with. Everything below needs the descriptor, so a miss ends the comparison.
  const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(want.name);
  if (file == nullptr) {
    diffs.push_back(want.where + ": " + want.name + ": not in the generated pool (not compiled into pellix_proto?)");
    return diffs;
  }
  const std::string head = want.where + ": " + want.name + ": ";
  if (file->package() != want.package)
    diffs.push_back(head + "package is " + file->package() + ", fixture says " + want.package);

  std::map<std::string, const Descriptor*> messages;
  std::map<std::string, const EnumDescriptor*> enums;
  for (int i = 0; i < file->message_type_count(); ++i) CollectTypes(*file->message_type(i), messages, enums);
  // CollectTypes sees only enums declared inside messages; those at the top level of the file are
  // added here.
  for (int i = 0; i < file->enum_type_count(); ++i) enums[file->enum_type(i)->full_name()] = file->enum_type(i);

  int field_total = 0;
  // This direction finds what the schema has and the fixture lacks; the loops over `want` further
  // down find the reverse.
  for (const auto& [name, d] : messages) {
    field_total += d->field_count();
    if (!want.messages.contains(name))
      diffs.push_back(head + "message " + name + " is generated but not in the fixture");
  }
  for (const auto& [name, e] : enums)
    if (!want.enums.contains(name)) diffs.push_back(head + "enum " + name + " is generated but not in the fixture");
  // The counts are held against the generated schema and not against the number of elements the
  // fixture lists.
  if (want.message_count && *want.message_count != static_cast<int>(messages.size()))
    diffs.push_back(head + "declares " + std::to_string(messages.size()) + " messages, fixture says " +
                    std::to_string(*want.message_count));
  if (want.enum_count && *want.enum_count != static_cast<int>(enums.size()))
    diffs.push_back(head + "declares " + std::to_string(enums.size()) + " enums, fixture says " +
                    std::to_string(*want.enum_count));
  if (want.field_count && *want.field_count != field_total)
    diffs.push_back(head + "declares " + std::to_string(field_total) + " fields, fixture says " +
                    std::to_string(*want.field_count));

  for (const auto& [name, want_message] : want.messages) {
    auto it = messages.find(name);
    if (it == messages.end()) {
      diffs.push_back(at(want_message.line) + "message " + name + " is missing from the generated schema");
      continue;
    }
    const Descriptor& d = *it->second;
    std::vector<std::string> want_order, have_order;
    for (const auto& want_field : want_message.fields) {
      want_order.push_back(want_field.name);
      const std::string fname = name + "." + want_field.name;
      // Fields are matched by name, so a renamed one shows up twice: as missing here and as
      // generated but not in the fixture below.
      const FieldDescriptor* f = d.FindFieldByName(want_field.name);
      if (f == nullptr) {
        diffs.push_back(at(want_field.line) + "field " + fname + " is missing from the generated schema");
        continue;
      }
      // Each property is checked on its own, so one field can give several lines, for example for
      // both number and type.
      auto check = [&](const char* what, const std::string& generated, const std::string& listed) {
        if (generated != listed)
          diffs.push_back(at(want_field.line) + "field " + fname + ": " + what + " is " + generated +
                          ", fixture says " + listed);
      };
      check("number", std::to_string(f->number()), std::to_string(want_field.number));
      check("label", LabelName(*f), want_field.label);
      check("type", TypeName(*f), want_field.type);
      // is_packed tells the encoding in effect and not whether the option was written, so a field
      // that is packed by default needs the flag in the fixture too.
      check("packed", f->is_packed() ? "packed" : "not packed", want_field.packed ? "packed" : "not packed");
      // Leaves out the synthetic oneof that protobuf wraps around a proto3 optional field, which
      // would otherwise have to be listed in the fixture.
      const auto* oneof = f->real_containing_oneof();
      check("oneof", oneof ? oneof->name() : "(none)", want_field.oneof.empty() ? "(none)" : want_field.oneof);
    }
    for (int i = 0; i < d.field_count(); ++i) {
      have_order.push_back(d.field(i)->name());
      if (std::find(want_order.begin(), want_order.end(), d.field(i)->name()) == want_order.end())
        diffs.push_back(at(want_message.line) + "field " + name + "." + d.field(i)->name() +
                        " is generated but not in the fixture");
    }
    // Catches a pure reordering: with [a b c] generated and [a c b] listed, every check above
    // passes and only this one reports. A missing or extra field also makes the lists differ, so
    // it gives a second line.
    if (want_order != have_order)
      diffs.push_back(at(want_message.line) + "message " + name + ": fields declared as [" + Join(have_order) +
                      "], fixture lists [" + Join(want_order) + "]");
  }

  for (const auto& [name, want_enum] : want.enums) {
    auto it = enums.find(name);
    if (it == enums.end()) {
      diffs.push_back(at(want_enum.line) + "enum " + name + " is missing from the generated schema");
      continue;
    }
    // Inside this loop body `want` hides the parameter of the same name. Both lists hold
    // "NAME=number" words in order, so a change of name, number or position makes them unequal.
    std::vector<std::string> have, want;
    for (int i = 0; i < it->second->value_count(); ++i)
      have.push_back(it->second->value(i)->name() + "=" + std::to_string(it->second->value(i)->number()));
    for (const auto& [v, number] : want_enum.values) want.push_back(v + "=" + std::to_string(number));
    if (have != want)
      diffs.push_back(at(want_enum.line) + "enum " + name + ": generated values [" + Join(have) + "], fixture lists [" +
                      Join(want) + "]");
  }
  return diffs;
}

// A fixture file as a test parameter; prints as its path below testdata/.
struct FixtureFile {
  fs::path path;
  // gtest finds this function through argument-dependent lookup, which is why it is a friend of
  // the parameter type.
  friend void PrintTo(const FixtureFile& f, std::ostream* out) { *out << fs::relative(f.path, FixtureRoot()).string(); }
};

std::vector<FixtureFile> FixtureFiles() {
  std::vector<FixtureFile> files;
  for (auto& path : FixturePaths()) files.push_back({path});
  return files;
}

// gtest takes only letters, digits and underscores in a parameter name, so
// "waCommon/WACommon.descr" becomes "waCommon_WACommon". Names also have to be unique: two paths
// that differ only in punctuation would collide and stop the test program.
std::string TestName(const testing::TestParamInfo<FixtureFile>& info) {
  std::string name = fs::relative(info.param.path, FixtureRoot()).replace_extension().string();
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

class DescriptorConformance : public testing::TestWithParam<FixtureFile> {};

TEST_P(DescriptorConformance, GeneratedSchemaMatchesFixture) {
  Fixture fx = ParseFixture(GetParam().path);
  for (const auto& e : fx.errors) ADD_FAILURE() << "fixture error: " << e;
  // Without this an empty fixture would pass with nothing compared.
  if (fx.files.empty() && fx.errors.empty()) ADD_FAILURE() << fx.path << ": no 'file' line";
  const std::string rel = fs::relative(fx.path, FixtureRoot()).string();
  // Runs even after parse errors, so real differences in the readable part are reported in the
  // same run.
  for (const auto& want : fx.files)
    for (const auto& diff : Compare(rel, want)) ADD_FAILURE() << diff;
}

// gtest calls FixtureFiles while it registers the tests at startup, so a new fixture is picked up
// without recompiling this test.
INSTANTIATE_TEST_SUITE_P(Fixtures, DescriptorConformance, testing::ValuesIn(FixtureFiles()), TestName);
// With no fixtures the parameter list is empty, and gtest would otherwise report the suite as a
// failure for never being instantiated.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(DescriptorConformance);

// A schema without a fixture would escape the check above.
TEST(DescriptorConformanceCoverage, EverySchemaFileHasAFixture) {
  // Filled from the 'file' lines, so what counts is the path named there and not the name of the
  // fixture. Parse errors are ignored here because the test above reports them.
  std::set<std::string> described;
  for (const auto& path : FixturePaths())
    for (const auto& want : ParseFixture(path).files) described.insert(want.name);
  for (const auto& entry : fs::recursive_directory_iterator(SchemaRoot())) {
    if (!entry.is_regular_file() || entry.path().extension() != ".proto") continue;
    const std::string name = fs::relative(entry.path(), SchemaRoot()).string();
    EXPECT_TRUE(described.contains(name)) << name << " has no fixture (expected testdata/"
                                          << fs::path(name).replace_extension(".descr").string() << ")";
  }
}

// The checker itself must notice a drift, or every green run above would mean nothing.
TEST(DescriptorConformanceCoverage, ReportsADriftingFixture) {
  const auto paths = FixturePaths();
  if (paths.empty()) GTEST_SKIP() << "no fixtures yet";
  // The first fixture in path order serves as the sample, so its first file has to list a message,
  // and the first message by name has to have a field; the assertions below insist on both.
  Fixture fx = ParseFixture(paths.front());
  ASSERT_TRUE(fx.errors.empty());
  ASSERT_FALSE(fx.files.empty());
  ExpectedFile want = fx.files.front();
  ASSERT_FALSE(want.messages.empty());
  // A reference into the copy `want`: the change to the number below alters what Compare gets.
  auto& [message, want_message] = *want.messages.begin();
  ASSERT_FALSE(want_message.fields.empty());
  // A field listed as 1 is now expected as 1001, which no longer agrees with the generated number.
  want_message.fields.front().number += 1000;
  want.enums[want.package + ".NoSuchEnum"] = ExpectedEnum{.line = 1, .values = {{"X", 0}}};
  // "drift.descr" only labels the differences; no file of that name is opened.
  const auto diffs = Compare("drift.descr", want);
  std::string all;
  for (const auto& d : diffs) all += d + "\n";
  EXPECT_NE(all.find("field " + message + "." + want_message.fields.front().name + ": number is"), std::string::npos)
      << all;
  EXPECT_NE(all.find("enum " + want.package + ".NoSuchEnum is missing"), std::string::npos) << all;
}

}  // namespace
