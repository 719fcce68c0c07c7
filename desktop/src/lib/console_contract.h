// The console contract declared once: the shell's commands, the typed events and the types they carry. The command
// dispatcher, the event registry and the console's generated bindings module all derive from this one registration.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

namespace tolm::desktop {

// A type as the console sees it.
struct TypeRef {
  enum class Base { Text, U16, U32, Bool, Named };
  Base base = Base::Text;
  std::string named;  // for Named: one of the registered types
  bool list = false;
  bool nullable = false;
};

struct FieldEntry {
  std::string name;
  TypeRef type;
  std::string doc;
};

// A value of an enumeration, or one shape of a tagged union (with its fields after the tag).
struct VariantEntry {
  std::string value;
  std::string doc;
  std::vector<FieldEntry> fields;
};

struct TypeEntry {
  enum class Shape { Record, Enumeration, TaggedUnion };
  std::string name;
  std::string doc;
  Shape shape = Shape::Record;
  std::vector<FieldEntry> fields;      // Record
  std::vector<VariantEntry> variants;  // Enumeration, TaggedUnion
  std::string tag;                     // TaggedUnion: the key that tells the shapes apart
};

struct ArgEntry {
  std::string name;
  TypeRef type;
};

struct CommandEntry {
  std::string name;  // snake_case; the name the console invokes
  bool asynchronous = false;
  std::vector<ArgEntry> args;
  std::optional<TypeRef> result;  // nothing for a command without a value
  bool fallible = false;          // the error is a text
  std::string doc;
};

struct EventEntry {
  std::string name;          // kebab-case of the payload type's name
  std::string payload_type;  // a registered type
  std::type_index identity;  // the payload type's identity, key of the event registry
};

struct ConsoleRegistration {
  std::vector<CommandEntry> commands;         // registration order
  std::map<std::string, EventEntry> events;   // by name
  std::vector<TypeEntry> types;               // first-reached order

  // Adds an event; registering a name twice is a programming error and throws.
  void AddEvent(EventEntry entry);
  const TypeEntry* FindType(std::string_view name) const;
};

// Builds the registration: the thirteen commands in order, then the three events.
ConsoleRegistration console_bindings();

// "bootFailed" for "BootFailed"; "secretGet" for "secret_get".
std::string LowerFirst(std::string_view s);
std::string SnakeToCamel(std::string_view s);

}  // namespace tolm::desktop
