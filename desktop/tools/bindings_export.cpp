#include "desktop/tools/bindings_export.h"

#include <fmt/format.h>

namespace tolm::desktop::tools {

namespace {

constexpr std::string_view kHeader = "// Generated at build time from the shell's console registration. Do not edit.\n";

std::string TsType(const TypeRef& t) {
  std::string base;
  switch (t.base) {
    case TypeRef::Base::Text: base = "string"; break;
    case TypeRef::Base::U16:
    case TypeRef::Base::U32: base = "number"; break;
    case TypeRef::Base::Bool: base = "boolean"; break;
    case TypeRef::Base::Named: base = t.named; break;
  }
  if (t.list) base += "[]";
  if (t.nullable) base += " | null";
  return base;
}

std::string JsString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

void Doc(std::string& out, std::string_view doc, std::string_view indent) {
  if (doc.empty()) return;
  out += fmt::format("{}/** {} */\n", indent, doc);
}

std::string Params(const CommandEntry& c, bool typed) {
  std::string out;
  for (size_t i = 0; i < c.args.size(); ++i) {
    if (i) out += ", ";
    out += c.args[i].name;
    if (typed) out += ": " + TsType(c.args[i].type);
  }
  return out;
}

std::string ArgObject(const CommandEntry& c) {
  if (c.args.empty()) return "";
  std::string out = ", { ";
  for (size_t i = 0; i < c.args.size(); ++i) {
    if (i) out += ", ";
    out += c.args[i].name;
  }
  return out + " }";
}

std::string ResultType(const CommandEntry& c) {
  const std::string value = c.result ? TsType(*c.result) : "void";
  if (c.fallible) return fmt::format("Result<{}, string>", c.result ? value : "null");
  return value;
}

}  // namespace

std::string BindingsModule(const ConsoleRegistration& r) {
  std::string out(kHeader);
  out += "// The window framework's bridge, installed in every page of the app before its own scripts run.\n";
  out += "const bridge = () => window.__TOLM__;\n";
  out += "const invoke = (cmd, args) => bridge().core.invoke(cmd, args);\n\n";
  out += "export const commands = {\n";
  for (const auto& c : r.commands) {
    Doc(out, c.doc, "  ");
    const std::string call = fmt::format("invoke({}{})", JsString(c.name), ArgObject(c));
    out += fmt::format("  async {}({}) {{\n", SnakeToCamel(c.name), Params(c, false));
    if (c.fallible) {
      out += "    try {\n";
      out += fmt::format("      return {{ status: \"ok\", data: {} }};\n",
                         c.result ? "await " + call : "(await " + call + ", null)");
      out += "    } catch (e) {\n";
      out += "      if (e instanceof Error) throw e;\n";
      out += "      return { status: \"error\", error: e };\n";
      out += "    }\n";
    } else if (c.result) {
      out += fmt::format("    return await {};\n", call);
    } else {
      out += fmt::format("    await {};\n", call);
    }
    out += "  },\n";
  }
  out += "};\n\n";
  out += "function eventEntry(name) {\n";
  out += "  // A page hears only the events delivered to its own window, so a scoped listen is a plain one.\n";
  out += "  const scoped = (target) => ({\n";
  out += "    listen: (handler) => bridge().event.listen(name, handler),\n";
  out += "    once: (handler) => bridge().event.once(name, handler),\n";
  out += "    emit: (payload) =>\n";
  out += "      target === undefined ? bridge().event.emit(name, payload) : bridge().event.emitTo(target, name, payload),\n";
  out += "  });\n";
  out += "  return Object.assign((window) => scoped(window), scoped(undefined));\n";
  out += "}\n\n";
  out += "export const events = {\n";
  for (const auto& [name, e] : r.events) out += fmt::format("  {}: eventEntry({}),\n", LowerFirst(e.payload_type), JsString(name));
  out += "};\n";
  return out;
}

std::string BindingsDeclarations(const ConsoleRegistration& r) {
  std::string out(kHeader);
  out += "export type Result<T, E> = { status: \"ok\"; data: T } | { status: \"error\"; error: E };\n\n";
  for (const auto& t : r.types) {
    Doc(out, t.doc, "");
    switch (t.shape) {
      case TypeEntry::Shape::Record:
        out += fmt::format("export type {} = {{\n", t.name);
        for (const auto& f : t.fields) {
          Doc(out, f.doc, "  ");
          out += fmt::format("  {}: {};\n", f.name, TsType(f.type));
        }
        out += "};\n\n";
        break;
      case TypeEntry::Shape::Enumeration:
        out += fmt::format("export type {} =\n", t.name);
        for (const auto& v : t.variants) {
          Doc(out, v.doc, "  ");
          out += fmt::format("  | {}\n", JsString(v.value));
        }
        out.back() = ';';
        out += "\n\n";
        break;
      case TypeEntry::Shape::TaggedUnion:
        out += fmt::format("export type {} =\n", t.name);
        for (const auto& v : t.variants) {
          Doc(out, v.doc, "  ");
          out += fmt::format("  | {{ {}: {}", t.tag, JsString(v.value));
          for (const auto& f : v.fields) out += fmt::format("; {}: {}", f.name, TsType(f.type));
          out += " }\n";
        }
        out.back() = ';';
        out += "\n\n";
        break;
    }
  }
  out += "export type EventEntry<T> = {\n";
  out += "  listen(handler: (event: { payload: T }) => void): Promise<() => void>;\n";
  out += "  once(handler: (event: { payload: T }) => void): Promise<() => void>;\n";
  out += "  emit(payload: T): Promise<void>;\n";
  out += "};\n\n";
  out += "export declare const commands: {\n";
  for (const auto& c : r.commands) {
    Doc(out, c.doc, "  ");
    out += fmt::format("  {}({}): Promise<{}>;\n", SnakeToCamel(c.name), Params(c, true), ResultType(c));
  }
  out += "};\n\n";
  out += "export declare const events: {\n";
  for (const auto& [name, e] : r.events) {
    out += fmt::format("  {}: EventEntry<{}> & ((window: unknown) => EventEntry<{}>);\n", LowerFirst(e.payload_type),
                       e.payload_type, e.payload_type);
  }
  out += "};\n";
  return out;
}

}  // namespace tolm::desktop::tools
