// The Secret Service half of the credential store: libsecret's blocking
// calls, each cancelled when it has not finished within 60 seconds (a
// service that never answers, a prompt nobody sees). Callable from any
// thread: the blocking calls run their own main context.
#include "app/shell/secrets.h"

#include <libsecret/secret.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace qx::shell {

namespace {

constexpr std::chrono::seconds kSecretCallLimit{60};

const SecretSchema* credential_schema() {
  static const SecretSchema schema = {
      "org.qxvane.app.Credential",
      SECRET_SCHEMA_NONE,
      {
          {"qx_app_data", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"qx_credential_id", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

void put_error(char* err, size_t err_len, const char* text) {
  if (err == nullptr || err_len == 0) return;
  snprintf(err, err_len, "%s", text);
}

// Cancels the call's cancellable at the limit unless the call ended first.
class CallWatch {
 public:
  CallWatch() : cancellable_(g_cancellable_new()), thread_([this] { watch(); }) {}
  ~CallWatch() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    ended_.notify_all();
    thread_.join();
    g_object_unref(cancellable_);
  }
  CallWatch(const CallWatch&) = delete;
  CallWatch& operator=(const CallWatch&) = delete;
  GCancellable* cancellable() const { return cancellable_; }

 private:
  void watch() {
    std::unique_lock lock(mutex_);
    if (!ended_.wait_for(lock, kSecretCallLimit, [this] { return done_; })) g_cancellable_cancel(cancellable_);
  }
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  std::thread thread_;  // last: starts once the rest is built
};

// 0, or 1 with the message (GLib's, or the time limit's when cancelled).
int finish(GError* error, char* err, size_t err_len) {
  if (error == nullptr) return 0;
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
    put_error(err, err_len, "no answer within 60 seconds");
  else
    put_error(err, err_len, error->message);
  g_error_free(error);
  return 1;
}

}  // namespace

int secret_store(const char* app, const char* id, const uint8_t* secret, size_t secret_len, char* err,
                 size_t err_len) {
  CallWatch watch;
  GError* error = nullptr;
  // SecretValue copies the bytes into its own non-pageable memory and wipes
  // it when released; binary, so a secret holding a NUL keeps its length.
  SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(secret), static_cast<gssize>(secret_len),
                                        "text/plain");
  gchar* label = g_strdup_printf("%s credential %s", app, id);
  secret_password_store_binary_sync(credential_schema(), SECRET_COLLECTION_DEFAULT, label, value,
                                    watch.cancellable(), &error, "qx_app_data", app, "qx_credential_id", id, nullptr);
  g_free(label);
  secret_value_unref(value);
  return finish(error, err, err_len);
}

int secret_lookup(const char* app, const char* id, uint8_t** secret, size_t* secret_len, int* found, char* err,
                  size_t err_len) {
  *secret = nullptr;
  *secret_len = 0;
  *found = 0;
  CallWatch watch;
  GError* error = nullptr;
  SecretValue* value = secret_password_lookup_binary_sync(credential_schema(), watch.cancellable(), &error,
                                                          "qx_app_data", app, "qx_credential_id", id, nullptr);
  if (error != nullptr) {
    if (value != nullptr) secret_value_unref(value);
    return finish(error, err, err_len);
  }
  if (value == nullptr) return 0;
  gsize len = 0;
  const gchar* bytes = secret_value_get(value, &len);
  // malloc of at least one byte, so an empty secret is still "found".
  auto* copy = static_cast<uint8_t*>(std::malloc(len == 0 ? 1 : len));
  if (copy == nullptr) {
    secret_value_unref(value);
    put_error(err, err_len, "out of memory");
    return 1;
  }
  memcpy(copy, bytes, len);
  secret_value_unref(value);
  *secret = copy;
  *secret_len = len;
  *found = 1;
  return 0;
}

void secret_free(uint8_t* secret, size_t secret_len) {
  if (secret == nullptr) return;
  explicit_bzero(secret, secret_len);
  std::free(secret);
}

int secret_clear(const char* app, const char* id, char* err, size_t err_len) {
  CallWatch watch;
  GError* error = nullptr;
  if (id != nullptr)
    secret_password_clear_sync(credential_schema(), watch.cancellable(), &error, "qx_app_data", app,
                               "qx_credential_id", id, nullptr);
  else
    secret_password_clear_sync(credential_schema(), watch.cancellable(), &error, "qx_app_data", app, nullptr);
  return finish(error, err, err_len);
}

}  // namespace qx::shell
