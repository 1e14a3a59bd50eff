#pragma once
// Credentials: a secret per credential_id that a page can store, test for
// and delete but never read back. The secret goes to the secret store; the
// file "credentials/{id}.json" records that it exists and where.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/api/production/secret_store.h"
#include "app/commands/dispatcher.h"

namespace qx {

inline constexpr size_t kCredentialFileLimit = 16384;
inline constexpr size_t kSecretLimit = 4096;

// A record as read: the secret's place (the store, or the clear-text
// `api_key` of an older record) is not yet checked against the request.
struct CredentialRecord {
  uint32_t schema = 0;
  std::string id;
  std::optional<SecretText> api_key;
};

// Object or the three-value array of the older record; unknown keys
// skipped, a repeated one refused, exactly one of api_key and secret_store
// ("secret-service"). Every fault: "Invalid application credential JSON
// format". The parsed copies of texts are wiped.
Result<CredentialRecord, std::string> parse_credential_record(std::string_view text);

// The record's path under the validated name's data directory; checks the id.
Result<std::string, std::string> credential_file_path(const std::string& validated_name, const std::string& id);

// The record's text: {"schema": 1, "credential_id": id, "secret_store":
// "secret-service"}, two-space indent, no trailing newline.
std::string credential_file_text(const std::string& id);

// The secret of a stored credential, for the native side only: from the
// secret store, or from the clear-text `api_key` of an older record.
Result<SecretText, std::string> read_credential_file(const std::string& validated_name, const std::string& id,
                                                     SecretStore& secrets);

// The commands' work over a given store.
Result<void, std::string> store_credential(AppState& app, const std::string& id, const std::string& secret,
                                           SecretStore& secrets);
Result<bool, std::string> has_credential(AppState& app, const std::string& id, SecretStore& secrets);
Result<bool, std::string> delete_credential(AppState& app, const std::string& id, SecretStore& secrets);

void credential_store_command(CommandEnv& env, ArgList& args, CommandCall& call);
void credential_has_command(CommandEnv& env, ArgList& args, CommandCall& call);
void credential_delete_command(CommandEnv& env, ArgList& args, CommandCall& call);

}  // namespace qx
