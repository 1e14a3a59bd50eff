// The desktop's secret store: the Secret Service through the shell module's
// table. Loading the module needs no display; without a session bus or a
// service every call fails as unavailable and nothing is kept anywhere else.
#include <cstdint>

#include "app/api/production/secret_store.h"
#include "app/desktop_shell.h"

namespace qx {

namespace {

class ShellSecretStore final : public SecretStore {
 public:
  Result<void, std::string> store(const std::string& app, const std::string& id, std::string_view secret) override {
    QX_TRY(api, shell());
    char e[512] = {};
    if (api->secret_store(app.c_str(), id.c_str(), reinterpret_cast<const uint8_t*>(secret.data()), secret.size(), e,
                          sizeof e) != 0)
      return err(secret_store_unavailable(e));
    return {};
  }

  Result<std::optional<SecretText>, std::string> lookup(const std::string& app, const std::string& id) override {
    QX_TRY(api, shell());
    char e[512] = {};
    uint8_t* bytes = nullptr;
    size_t len = 0;
    int found = 0;
    if (api->secret_lookup(app.c_str(), id.c_str(), &bytes, &len, &found, e, sizeof e) != 0)
      return err(secret_store_unavailable(e));
    if (!found) return std::optional<SecretText>();
    std::string text(reinterpret_cast<const char*>(bytes), len);
    api->secret_free(bytes, len);
    return std::optional<SecretText>(SecretText(std::move(text)));
  }

  Result<void, std::string> clear(const std::string& app, const std::optional<std::string>& id) override {
    QX_TRY(api, shell());
    char e[512] = {};
    if (api->secret_clear(app.c_str(), id ? id->c_str() : nullptr, e, sizeof e) != 0)
      return err(secret_store_unavailable(e));
    return {};
  }

 private:
  static Result<const QxShellApi*, std::string> shell() {
    AppResult<const QxShellApi*> api = load_desktop_shell();
    if (!api) return err(secret_store_unavailable(api.error().display()));
    return api.value();
  }
};

}  // namespace

SecretStore& desktop_secret_store() {
  static ShellSecretStore* store = new ShellSecretStore();  // never destroyed: calls may outlive main
  return *store;
}

}  // namespace qx
