/*
 * Turns the JSON text of an extension's bindings into typed records, then checks them against the
 * extension's manifest. Reading settles shape: strict records, required fields and enum names
 * converted to enum values. Validation then settles meaning: API version, count limits, naming,
 * unique ids, permissions and return types. Object names are collected before functions and
 * methods are checked, because a return type may name an object declared in the bindings. One set
 * of call ids runs through the checks of functions and methods alike. The first error ends the
 * work, so no partly checked result is returned.
 */
#include "extensions/bindings.h"

#include "extensions/record_reader.h"
#include "value/json.h"
#include "value/json_record.h"

namespace qx {

namespace {

// Indexed by the numeric value of BindingType, in both directions: the reader casts a position to
// the enum and binding_type_name looks it up again. The order must therefore match the
// enumerators, and `any` must stay first because is_primitive_type_name skips entry 0.
const std::vector<std::string_view> kTypeNames = {"any",    "empty", "null",  "bool",  "int",
                                                  "float", "string", "bytes", "array", "object"};
// Position is the ParamRole value, as with the type names, so reordering one without the other
// would silently change what a role means.
const std::vector<std::string_view> kRoleNames = {"value", "path_read", "path_write", "path_dir"};

// Inclusive limits: 128 functions pass and 129 fail. The method limit applies to each object
// separately, and the parameter limit to each callable.
constexpr size_t kMaxFunctions = 128, kMaxObjects = 128, kMaxMethods = 128, kMaxParams = 32;

}  // namespace

std::string_view binding_type_name(BindingType type) noexcept { return kTypeNames[static_cast<size_t>(type)]; }
std::string_view param_role_name(ParamRole role) noexcept { return kRoleNames[static_cast<size_t>(role)]; }

bool is_primitive_type_name(std::string_view text) noexcept {
  // Starts at 1 to leave out `any`. A parameter may be typed `any`, but a return type may not,
  // since this test refuses it and object names must start with an uppercase letter.
  for (size_t i = 1; i < kTypeNames.size(); ++i)
    if (kTypeNames[i] == text) return true;
  return false;
}

namespace {

// An array of records, each read by `one`; absent gives the empty list.
template <class T, class F>
Result<std::vector<T>> read_list(std::string_view text, const JsonValue* v, F one) {
  std::vector<T> out;
  // A missing list is not an error here. Whether it may be empty is decided in validation, which
  // refuses empty functions and empty methods but accepts empty params and objects.
  if (!v) return out;
  if (!v->is_array()) return err(json_invalid_type(text, *v, "a sequence"));
  out.reserve(v->size());
  for (const JsonValue& item : v->items()) {
    // The first item that fails ends the read and its error is returned, dropping the items
    // already collected.
    QX_TRY(x, one(text, item));
    out.push_back(std::move(x));
  }
  return out;
}

Result<BindingParam> read_param(std::string_view text, const JsonValue& v) {
  QX_TRY(rec, read_strict_record(text, v, "struct BindingParam", {"name", "type", "role"}));
  QX_TRY(name, required_string(text, rec, "name"));
  QX_TRY(type_v, rec.require("type"));
  QX_TRY(type, json_field_enum(text, type_v, kTypeNames, 0));
  QX_TRY(role, json_field_enum(text, rec.get("role"), kRoleNames, 0));
  // The casts rely on the enum reader returning a position in the name list it was given.
  return BindingParam{std::move(name), static_cast<BindingType>(type), static_cast<ParamRole>(role)};
}

Result<std::vector<BindingParam>> read_params(std::string_view text, const JsonValue* v) {
  return read_list<BindingParam>(text, v, read_param);
}

Result<BindingFunction> read_function(std::string_view text, const JsonValue& v) {
  QX_TRY(rec, read_strict_record(text, v, "struct BindingFunction", {"name", "id", "params", "returns"}));
  QX_TRY(name, required_string(text, rec, "name"));
  QX_TRY(id_v, rec.require("id"));
  QX_TRY(id, json_field_u32(text, id_v, 0));
  // `params` is looked up without being required, so a function that takes no arguments can leave
  // it out; name, id and returns must be present.
  QX_TRY(params, read_params(text, rec.get("params")));
  QX_TRY(returns, required_string(text, rec, "returns"));
  return BindingFunction{std::move(name), id, std::move(params), std::move(returns)};
}

Result<BindingMethod> read_method(std::string_view text, const JsonValue& v) {
  QX_TRY(rec, read_strict_record(text, v, "struct BindingMethod", {"name", "id", "params", "returns", "lifecycle"}));
  QX_TRY(name, required_string(text, rec, "name"));
  QX_TRY(id_v, rec.require("id"));
  QX_TRY(id, json_field_u32(text, id_v, 0));
  QX_TRY(params, read_params(text, rec.get("params")));
  QX_TRY(returns, required_string(text, rec, "returns"));
  // The position in this inline list becomes the MethodLifecycle value, so `call` and `dispose`
  // must keep the order of the enumerators.
  QX_TRY(lifecycle, json_field_enum(text, rec.get("lifecycle"), {"call", "dispose"}, 0));
  return BindingMethod{std::move(name), id, std::move(params), std::move(returns),
                       static_cast<MethodLifecycle>(lifecycle)};
}

Result<BindingObject> read_object(std::string_view text, const JsonValue& v) {
  QX_TRY(rec, read_strict_record(text, v, "struct BindingObject", {"name", "type_id", "methods"}));
  QX_TRY(name, required_string(text, rec, "name"));
  QX_TRY(type_id_v, rec.require("type_id"));
  QX_TRY(type_id, json_field_u32(text, type_id_v, 0));
  QX_TRY(methods, read_list<BindingMethod>(text, rec.get("methods"), read_method));
  return BindingObject{std::move(name), type_id, std::move(methods)};
}

Result<ExtensionBindings> read_bindings_record(std::string_view text) {
  QX_TRY(doc, json_parse(text));
  QX_TRY(rec, read_strict_record(text, doc, "struct ExtensionBindings", {"api_version", "functions", "objects"}));
  QX_TRY(api_v, rec.require("api_version"));
  QX_TRY(api_version, json_field_u32(text, api_v, 0));
  QX_TRY(functions, read_list<BindingFunction>(text, rec.get("functions"), read_function));
  QX_TRY(objects, read_list<BindingObject>(text, rec.get("objects"), read_object));
  return ExtensionBindings{api_version, std::move(functions), std::move(objects)};
}

bool is_type_name(std::string_view name) noexcept {
  // The empty test comes first because name[0] is read right after it. Only ASCII letters count:
  // `Db_2` passes, while `db` and `D-b` fail.
  if (name.empty() || name[0] < 'A' || name[0] > 'Z') return false;
  for (char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

Result<void> validate_bindings(const ExtensionBindings& b, const ExtensionManifest& manifest) {
  // Both versions are compared with 1 rather than with each other, so two equal versions of 2 are
  // refused as well.
  if (b.api_version != 1 || manifest.api_version != 1)
    return err("bindings.api_version must be 1, and it must match manifest.api_version");
  if (b.functions.empty()) return err("bindings.functions must declare at least one public entry");
  if (b.functions.size() > kMaxFunctions)
    return err("bindings.functions count cannot exceed " + std::to_string(kMaxFunctions));
  if (b.objects.size() > kMaxObjects) return err("bindings.objects count cannot exceed " + std::to_string(kMaxObjects));

  // Filled completely before a callable is checked, so a function or method can return an object
  // that appears later in the list, or a method its own object.
  std::set<std::string, std::less<>> object_names;
  // Separate from the call ids below: an object with type_id 5 and a function with id 5 do not
  // clash.
  std::set<uint32_t> type_ids;
  for (const BindingObject& o : b.objects) {
    if (!is_type_name(o.name))
      return err("bindings.objects.name `" + o.name + "` must be a type name that starts with an uppercase letter");
    if (o.type_id == 0) return err("bindings.objects." + o.name + " type_id cannot be 0");
    if (!object_names.insert(o.name).second) return err("bindings.objects contains a duplicate object `" + o.name + "`");
    if (!type_ids.insert(o.type_id).second)
      return err("bindings.objects contains a duplicate type_id `" + std::to_string(o.type_id) + "`");
  }

  // Shared by functions and the methods of all objects. If a function has id 3, a method with id 3
  // in whichever object is a duplicate.
  std::set<uint32_t> ids;
  // Holds views into the names in `b`, which stays unchanged for the whole check, so no copies are
  // needed.
  std::set<std::string_view> function_names;
  for (const BindingFunction& f : b.functions) {
    QX_TRY_VOID(validate_binding_callable("bindings.functions", f.name, f.id, f.params, f.returns, manifest,
                                          object_names, ids));
    if (!function_names.insert(f.name).second)
      return err("bindings.functions contains a duplicate entry `" + f.name + "`");
  }

  for (const BindingObject& o : b.objects) {
    const std::string prefix = "bindings.objects." + o.name;
    if (o.methods.size() > kMaxMethods)
      return err(prefix + " method count cannot exceed " + std::to_string(kMaxMethods));
    if (o.methods.empty()) return err(prefix + " must declare at least one method");
    const std::string label = prefix + ".methods";
    // Starts afresh for each object, so two objects may both have a `close`, and a method may
    // share its name with a function.
    std::set<std::string_view> method_names;
    for (const BindingMethod& m : o.methods) {
      QX_TRY_VOID(validate_binding_callable(label, m.name, m.id, m.params, m.returns, manifest, object_names, ids));
      // The rule runs one way: a disposing method must be named close or dispose, but a method
      // with such a name may keep the `call` lifecycle. The primitive return requirement excludes
      // returning an object from it.
      if (m.lifecycle == MethodLifecycle::Dispose) {
        const std::string what = prefix + " method `" + m.name + "` marked lifecycle=dispose ";
        if (m.name != "close" && m.name != "dispose") return err(what + "must be named close or dispose");
        if (!m.params.empty()) return err(what + "cannot declare parameters");
        if (!is_primitive_type_name(m.returns)) return err(what + "must return a primitive type, got `" + m.returns + "`");
      }
      if (!method_names.insert(m.name).second) return err(prefix + " contains a duplicate method `" + m.name + "`");
    }
  }
  return {};
}

}  // namespace

// Checks one function or method; `label` only shapes the messages. `ids` is both read and
// extended, so the caller must pass the same set for all callables of one bindings document for
// duplicates to be found.
Result<void> validate_binding_callable(std::string_view label, std::string_view name, uint32_t id,
                                       const std::vector<BindingParam>& params, std::string_view returns,
                                       const ExtensionManifest& manifest, const std::set<std::string, std::less<>>& objects,
                                       std::set<uint32_t>& ids) {
  const std::string at = std::string(label) + "." + std::string(name);
  if (!is_snake_case(name))
    return err(std::string(label) + " `" + std::string(name) +
               "` must use snake_case and must not start or end with an underscore");
  if (id == 0) return err(at + " id cannot be 0");
  if (!ids.insert(id).second) return err("bindings contains a duplicate call ID `" + std::to_string(id) + "`");
  if (params.size() > kMaxParams) return err(at + " parameter count cannot exceed " + std::to_string(kMaxParams));
  std::set<std::string_view> seen;
  for (const BindingParam& p : params) {
    const std::string param = at + " parameter `" + p.name + "` ";
    if (!is_snake_case(p.name)) return err(param + "must use snake_case");
    if (!seen.insert(p.name).second) return err(at + " contains a duplicate parameter `" + p.name + "`");
    // Plain values may have whatever type was read and need no permission; the checks below
    // concern path roles only.
    if (p.role == ParamRole::Value) continue;
    if (p.type != BindingType::String)
      return err(param + "using " + std::string(param_role_name(p.role)) + " role must have type string, got " +
                 std::string(binding_type_name(p.type)));
    const ExtensionPermissions& perm = manifest.permissions;
    if (p.role == ParamRole::PathRead && !perm.fs_read)
      return err(param + "uses path_read role, but manifest.permissions.fs_read is not declared");
    if (p.role == ParamRole::PathWrite && !perm.fs_write)
      return err(param + "uses path_write role, but manifest.permissions.fs_write is not declared");
    // A directory needs either permission, unlike the two roles above. With only fs_write
    // declared, path_dir and path_write pass and path_read fails.
    if (p.role == ParamRole::PathDir && !perm.fs_read && !perm.fs_write)
      return err(param +
                 "uses path_dir role, but neither manifest.permissions.fs_read nor manifest.permissions.fs_write is "
                 "declared");
  }
  // The set's transparent comparison lets find take the string view directly. `int` passes as a
  // primitive and `Db` passes only if an object of that name is declared.
  if (!is_primitive_type_name(returns) && objects.find(returns) == objects.end())
    return err(at + " return type `" + std::string(returns) +
               "` is neither a supported primitive type nor an object declared in bindings.objects");
  return {};
}

Result<ExtensionBindings> ExtensionBindings::parse(std::string_view text, const ExtensionManifest& manifest) {
  auto b = read_bindings_record(text);
  // Only reading errors get this prefix. Validation errors are passed on as they are, since they
  // already name the place, such as `bindings.functions.open`.
  if (!b.ok()) return err("Failed to parse bindings.json: " + b.error());
  QX_TRY_VOID(validate_bindings(*b, manifest));
  return std::move(b).value();
}

}  // namespace qx
