/*
 * Stores, checks, reads and deletes page credentials, each made of a secret in the secret store
 * and a small JSON record that names it. Older records carry the secret themselves as `api_key`,
 * and reading still accepts them. Store writes the secret before the record and delete clears the
 * secret before the record, so the two steps must keep their order. Every path is built by
 * credential_file_path, which checks the id first. The commands at the end only pass arguments and
 * results, apart from wiping the secret after a store.
 */
#include "app/api/production/credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "app/api/production/atomic_write.h"
#include "app/api/production/common.h"
#include "libs/files/fs_io.h"
#include "value/path.h"

namespace qx {

namespace {

// Used both for an unreadable record and for a record whose secret is not in the store.
constexpr std::string_view kCannotRead = "Application credential does not exist or cannot be read";
constexpr std::string_view kInvalidFormat = "Invalid application credential JSON format";
constexpr std::string_view kNotMatching = "Application credential JSON identifier does not match";
constexpr std::string_view kContentInvalid = "Secure credential content is invalid";
constexpr std::string_view kSecretService = "secret-service";

// The record's raw bytes, at most one past the limit; the buffer is made
// once, so no reallocation leaves a copy behind.
Result<SecretText, std::string> read_record_bytes(const std::string& path) {
  // Non-blocking: a FIFO put in the record's place must not hold the thread.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return err(std::string(kCannotRead));
  // The one extra byte lets callers tell a file exactly at the limit from one beyond it, without
  // reading the rest.
  std::string buffer(kCredentialFileLimit + 1, '\0');
  size_t have = 0;
  while (have < buffer.size()) {
    const ssize_t n = ::read(fd.get(), buffer.data() + have, buffer.size() - have);
    // A read interrupted by a signal has delivered nothing and is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      wipe_text(buffer);
      return err(std::string(kCannotRead));
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  // Shrinking in place keeps the one buffer; the tail is zeros already.
  buffer.resize(have);
  return SecretText(std::move(buffer));
}

// Overwrites the keys as well as the string values, since a malformed record may hold the secret
// in either.
void wipe_json_texts(JsonValue& doc) {
  for (std::string& key : doc.keys()) wipe_text(key);
  for (JsonValue& item : doc.items())
    if (item.is_string()) wipe_text(item.as_string());
  if (doc.is_string()) wipe_text(doc.as_string());
}

bool secret_size_ok(std::string_view secret) { return !secret.empty() && secret.size() <= kSecretLimit; }

bool exists_following(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// An older record keeps its secret in the file itself: nothing to clear
// in the store.
bool is_clear_text_record(const std::string& path) {
  Result<SecretText, std::string> raw = read_record_bytes(path);
  // A record that cannot be read, is too large or does not parse gives false, so delete_credential
  // still clears the store for it.
  if (!raw || raw->text().size() > kCredentialFileLimit) return false;
  Result<CredentialRecord, std::string> record = parse_credential_record(raw->text());
  return record && record->api_key.has_value();
}

SecretStore& store_of(CommandEnv& env) { return env.secrets != nullptr ? *env.secrets : desktop_secret_store(); }

// Steps every credential command starts with: the name, the id, the
// validated name.
Result<std::string, std::string> checked_name(AppState& app, const std::string& id) {
  // The name is returned as the plan gives it; callers pass it to validate_app_data_name
  // themselves. A bad id is therefore reported before a bad name.
  QX_TRY(name, current_app_data_name(app));
  QX_TRY_VOID(validate_identifier(id, "credential_id"));
  return name;
}

}  // namespace

// Accepts an object, or an array of exactly three values: schema, id and api_key. Every failure
// gives the same format error, and the parsed document is wiped either way.
Result<CredentialRecord, std::string> parse_credential_record(std::string_view text) {
  Result<JsonValue> parsed = json_parse(text);
  if (!parsed) return err(std::string(kInvalidFormat));
  JsonValue& doc = *parsed;
  const JsonValue *schema = nullptr, *id = nullptr, *api_key = nullptr, *store = nullptr;
  bool ok = true;
  if (doc.is_object()) {
    for (size_t i = 0; i < doc.size(); ++i) {
      const std::string& key = doc.keys()[i];
      // Maps a key to the pointer that remembers its value. Unknown keys map to null and are
      // ignored, while a key seen twice makes the record invalid.
      const JsonValue** slot = key == "schema"          ? &schema
                               : key == "credential_id" ? &id
                               : key == "api_key"       ? &api_key
                               : key == "secret_store"  ? &store
                                                        : nullptr;
      if (slot == nullptr) continue;
      if (*slot != nullptr) ok = false;
      *slot = &doc.items()[i];
    }
  } else if (doc.is_array() && doc.size() == 3) {
    schema = &doc.items()[0];
    id = &doc.items()[1];
    api_key = &doc.items()[2];
  } else {
    ok = false;
  }
  CredentialRecord record;
  // Exactly one of api_key and secret_store must be present: comparing the two null tests with !=
  // refuses both together and neither.
  ok = ok && schema != nullptr && id != nullptr && id->is_string() && (api_key == nullptr) != (store == nullptr);
  // Any whole number that fits 32 bits passes here, such as 2; read_credential_file is what
  // insists on 1.
  if (ok && schema->type() == JsonValue::Type::Int && schema->as_int() >= 0 &&
      schema->as_int() <= std::numeric_limits<uint32_t>::max())
    record.schema = static_cast<uint32_t>(schema->as_int());
  else if (ok && schema->type() == JsonValue::Type::UInt && schema->as_uint() <= std::numeric_limits<uint32_t>::max())
    record.schema = static_cast<uint32_t>(schema->as_uint());
  else
    ok = false;
  if (ok && api_key != nullptr) ok = api_key->is_string();
  if (ok && store != nullptr) ok = store->is_string() && store->as_string() == kSecretService;
  if (ok) {
    record.id = id->as_string();
    // The pointer difference gives the value's index, through which the mutable string is reached
    // and moved out, so the secret is not copied.
    if (api_key != nullptr) record.api_key = SecretText(std::move(doc.items()[api_key - doc.items().data()].as_string()));
  }
  // Must come after the id and key are taken out, as it blanks what the pointers above refer to.
  wipe_json_texts(doc);
  if (!ok) return err(std::string(kInvalidFormat));
  return record;
}

// The id check keeps '/' out, so the record cannot land outside the credentials directory: "a/b"
// is refused, "a.b" gives "a.b.json".
Result<std::string, std::string> credential_file_path(const std::string& validated_name, const std::string& id) {
  QX_TRY_VOID(validate_identifier(id, "credential_id"));
  QX_TRY(home, app_data_home(validated_name));
  return join_path(join_path(home, "credentials"), id + ".json");
}

// The record holds only the id and a note of where the secret lies, never the secret itself.
std::string credential_file_text(const std::string& id) {
  std::string out = "{\n  \"schema\": 1,\n  \"credential_id\": ";
  append_json_string(out, id);
  out += ",\n  \"secret_store\": ";
  append_json_string(out, kSecretService);
  out += "\n}";
  return out;
}

Result<SecretText, std::string> read_credential_file(const std::string& validated_name, const std::string& id,
                                                     SecretStore& secrets) {
  QX_TRY(path, credential_file_path(validated_name, id));
  QX_TRY(raw, read_record_bytes(path));
  if (raw.text().size() > kCredentialFileLimit) return err(std::string("Application credential JSON exceeds the 16 KiB limit"));
  Result<CredentialRecord, std::string> parsed = parse_credential_record(raw.text());
  // The raw bytes may contain the secret, so they are dropped before the store is asked.
  raw = SecretText();
  if (!parsed) return err(std::move(parsed).error());
  CredentialRecord& record = *parsed;
  // The id inside must equal the one asked for, so a record copied under another name is refused.
  if (record.schema != 1 || record.id != id) return err(std::string(kNotMatching));
  SecretText secret;
  if (record.api_key) {
    secret = std::move(*record.api_key);
  } else {
    QX_TRY(found, secrets.lookup(validated_name, id));
    if (!found) return err(std::string(kCannotRead));
    secret = std::move(*found);
  }
  // Applies to both sources: an empty or oversized secret is refused whether it came from the file
  // or the store.
  if (!secret_size_ok(secret.text())) return err(std::string(kContentInvalid));
  return secret;
}

// All checks and the path come before the first write, so a bad id, name or secret changes
// nothing.
Result<void, std::string> store_credential(AppState& app, const std::string& id, const std::string& secret,
                                           SecretStore& secrets) {
  QX_TRY(name, checked_name(app, id));
  if (!secret_size_ok(secret)) return err(std::string("Secure credential cannot be empty or exceed 4096 characters"));
  QX_TRY(valid, validate_app_data_name(name));
  QX_TRY(path, credential_file_path(valid, id));
  const std::string text = credential_file_text(id);
  const std::string dir = parent_directory(path);
  if (dir.empty()) return err(std::string("Secure credential directory is invalid"));
  // Taken before anything is written, because the clean-up below depends on whether this
  // credential is new.
  const bool had_record = exists_following(path);
  // The secret first: without a store nothing at all is written.
  QX_TRY_VOID(secrets.store(valid, id, secret));
  // The home and credentials directories are made owner-only first; atomic_write_file would
  // otherwise create them with ordinary permissions.
  Result<void, std::string> written = [&]() -> Result<void, std::string> {
    for (const std::string& private_dir : {parent_directory(dir), dir})
      if (auto made = create_private_dir(private_dir); !made)
        return err("Failed to create secure credential directory: " + made.error());
    return atomic_write_file(path, text, true);
  }();
  // A new credential whose record failed leaves no secret behind; an older
  // record keeps working with the new secret.
  if (!written && !had_record) (void)secrets.clear(valid, id);
  return written;
}

// Gives false only when no regular file is there. A record that exists but is unreadable,
// mismatched or without its secret is an error.
Result<bool, std::string> has_credential(AppState& app, const std::string& id, SecretStore& secrets) {
  QX_TRY(name, checked_name(app, id));
  QX_TRY(valid, validate_app_data_name(name));
  QX_TRY(path, credential_file_path(valid, id));
  if (!is_regular_file(path)) return false;
  // The secret is fetched only to prove it can be read, and is then discarded.
  QX_TRY(secret, read_credential_file(valid, id, secrets));
  return true;
}

// Returns whether a record existed. If the store fails to clear, the record stays and the call can
// be repeated.
Result<bool, std::string> delete_credential(AppState& app, const std::string& id, SecretStore& secrets) {
  QX_TRY(name, checked_name(app, id));
  QX_TRY(valid, validate_app_data_name(name));
  QX_TRY(path, credential_file_path(valid, id));
  if (!exists_following(path)) {
    // A secret left by an interrupted store goes too; no store is no fault.
    (void)secrets.clear(valid, id);
    return false;
  }
  // The secret before its record: a failure leaves the credential whole.
  if (!is_clear_text_record(path))
    if (auto cleared = secrets.clear(valid, id); !cleared)
      return err("Failed to delete secure credential: " + cleared.error());
  if (::unlink(path.c_str()) != 0) return err("Failed to delete secure credential: " + fs_error_text(errno));
  return true;
}

// Wipes the secret on success and failure alike, before the reply is sent.
void credential_store_command(CommandEnv& env, ArgList& args, CommandCall& call) {
  Result<void, std::string> done = store_credential(env.app_state, args.text(0), args.text(1), store_of(env));
  wipe_text(args.text(1));
  // The argument reader copied the secret out of the payload: that copy too.
  if (auto* payload = std::get_if<JsonValue>(&call.payload.body); payload != nullptr && payload->is_object())
    for (size_t i = 0; i < payload->size(); ++i)
      if (payload->keys()[i] == "secret" && payload->items()[i].is_string()) wipe_text(payload->items()[i].as_string());
  if (!done) return call.responder.fail(std::move(done).error());
  call.responder.ok(JsonValue::make_null());
}

void credential_has_command(CommandEnv& env, ArgList& args, CommandCall& call) {
  Result<bool, std::string> has = has_credential(env.app_state, args.text(0), store_of(env));
  if (!has) return call.responder.fail(std::move(has).error());
  call.responder.ok(JsonValue::make_bool(*has));
}

void credential_delete_command(CommandEnv& env, ArgList& args, CommandCall& call) {
  Result<bool, std::string> deleted = delete_credential(env.app_state, args.text(0), store_of(env));
  if (!deleted) return call.responder.fail(std::move(deleted).error());
  call.responder.ok(JsonValue::make_bool(*deleted));
}

}  // namespace qx
