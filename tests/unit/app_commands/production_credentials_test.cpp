// Credentials over a secret store in memory: the record beside the secret,
// its modes and limits, older clear-text records, a store that is not
// there, and the cleanup of the secrets.
#include <sys/stat.h>
#include <unistd.h>

#include "app/api/production/cleanup.h"
#include "app/api/production/common.h"
#include "app/api/production/credentials.h"
#include "app/commands/ipc_json.h"
#include "libs/files/fs_io.h"
#include "production_fixture.h"

namespace qx {
namespace {

using test::exists_nofollow;
using test::mode_of;

// Runs the credential commands against real record files and a fake secret store, and compares
// each answer as one "ok ..." or "error ..." string. The helpers build the JSON payload and send
// it through call_value, so the input checks run as they would for a page. After that a test looks
// at both halves of a credential, the file under home()/credentials and the item in secrets_,
// because a command must keep the two in step. Setting secrets_.available to false switches the
// store off in mid-test. Tests that plant a record by hand first create the private directories
// that a store command would have made.
class Credentials : public test::ProductionFixture {
 protected:
  // Built from JSON values, not from text, so a secret with control bytes, quotes or thousands of
  // letters needs no escaping here. Success reads "ok null".
  std::string store(const std::string& id, const std::string& secret) {
    JsonValue payload = JsonValue::make_object();
    payload.add_member("credentialId", JsonValue::make_string(id));
    payload.add_member("secret", JsonValue::make_string(secret));
    return call_value("credential_store", std::move(payload));
  }
  std::string has(const std::string& id) { return by_id("credential_has", id); }
  std::string del(const std::string& id) { return by_id("credential_delete", id); }
  // Shared by has and del, whose payloads are the same. Both answer "ok true" or "ok false", or
  // "error " and the message.
  std::string by_id(const std::string& command, const std::string& id) {
    JsonValue payload = JsonValue::make_object();
    payload.add_member("credentialId", JsonValue::make_string(id));
    return call_value(command, std::move(payload));
  }
  // The id goes into the file name unchanged, which is why ids may not hold a slash. Only a path
  // is made here: "api" gives home()/credentials/api.json, whether or not it exists.
  std::string record(const std::string& id) const { return home() + "/credentials/" + id + ".json"; }
  // Has to equal the application id in the fixture's default configuration, since the commands
  // file their secrets under that id and the tests look them up with this one.
  static constexpr const char* kApp = "com.example.notes";
};

TEST_F(Credentials, LifecycleKeepsTheSecretOutOfTheFile) {
  // A two-byte UTF-8 letter and the control byte 0x01 show that the secret reaches the store byte
  // for byte.
  const std::string secret = "s3cr\xc3\xa9t-\x01-value";
  EXPECT_EQ(has("api"), "ok false");
  EXPECT_EQ(store("api", secret), "ok null");
  EXPECT_EQ(has("api"), "ok true");
  EXPECT_EQ(secrets_.item(kApp, "api"), secret);
  const std::string text = test::read_file(record("api"));
  // The whole text is compared, so the record can only say which store holds the secret. Any extra
  // field, the secret included, would fail here.
  EXPECT_EQ(text, "{\n  \"schema\": 1,\n  \"credential_id\": \"api\",\n  \"secret_store\": \"secret-service\"\n}");
  EXPECT_EQ(mode_of(record("api")), 0600);
  EXPECT_EQ(mode_of(home() + "/credentials"), 0700);
  EXPECT_EQ(mode_of(home()), 0700);
  // Stored again: replaced, one item.
  EXPECT_EQ(store("api", "second"), "ok null");
  EXPECT_EQ(secrets_.item(kApp, "api"), "second");
  EXPECT_EQ(secrets_.size(), 1u);
  // Delete reports whether there was a credential to delete, so the second call below answers
  // false and is not an error.
  EXPECT_EQ(del("api"), "ok true");
  EXPECT_EQ(has("api"), "ok false");
  EXPECT_EQ(del("api"), "ok false");
  EXPECT_FALSE(secrets_.item(kApp, "api").has_value());
  EXPECT_FALSE(exists_nofollow(record("api")));
}

TEST_F(Credentials, OlderClearTextRecordReadsAndTheNextStoreReplacesIt) {
  // No store command has run yet, so nothing has made these directories and write_file would have
  // no place to write.
  ASSERT_TRUE(create_private_dir(home()).ok());
  ASSERT_TRUE(create_private_dir(home() + "/credentials").ok());
  test::write_file(record("old"), "{\n  \"schema\": 1,\n  \"credential_id\": \"old\",\n  \"api_key\": \"legacy\"\n}");
  // The secret store is empty at this point. The answer can only come from the clear-text api_key
  // in the file.
  EXPECT_EQ(has("old"), "ok true");
  Result<SecretText, std::string> secret = read_credential_file(kApp, "old", secrets_);
  ASSERT_TRUE(secret.ok());
  EXPECT_EQ(secret->text(), "legacy");
  // The array form of the older record too.
  test::write_file(record("arr"), "[1, \"arr\", \"legacy2\"]");
  // In the array form the fields go by position: schema, id, secret.
  EXPECT_EQ(read_credential_file(kApp, "arr", secrets_)->text(), "legacy2");

  // Storing rewrites the whole record and does not merge into it. Otherwise the old clear-text key
  // would stay on disk beside the new secret.
  EXPECT_EQ(store("old", "fresh"), "ok null");
  const std::string text = test::read_file(record("old"));
  EXPECT_EQ(text.find("api_key"), std::string::npos);
  EXPECT_EQ(text.find("legacy"), std::string::npos);
  EXPECT_EQ(read_credential_file(kApp, "old", secrets_)->text(), "fresh");
  // An older record is deleted without the store.
  secrets_.available = false;
  EXPECT_EQ(del("arr"), "ok true");
  EXPECT_FALSE(exists_nofollow(record("arr")));
}

TEST_F(Credentials, BadInput) {
  const std::string bad_id = "error Invalid credential_id format";
  const std::string too_long = "error Secure credential cannot be empty or exceed 4096 characters";
  // The limit of 4096 counts bytes. 2049 two-byte letters are 4098 bytes and are refused, though
  // they are far fewer than 4096 characters; 2000 of them are 4000 bytes and pass.
  std::string two_byte_2000, two_byte_2049;
  for (int i = 0; i < 2000; ++i) two_byte_2000 += "\xc3\xa9";
  for (int i = 0; i < 2049; ++i) two_byte_2049 += "\xc3\xa9";
  const struct {
    std::string id, secret, answer;
  } cases[] = {
      {"a b", "s", bad_id},
      {std::string(129, 'i'), "s", bad_id},
      {"", "s", bad_id},
      {"ok", std::string(4097, 'x'), too_long},
      {"ok", two_byte_2049, too_long},
      {"ok", "", too_long},
      {"ascii", std::string(4096, 'x'), "ok null"},
      {"two", two_byte_2000, "ok null"},
      {std::string(128, 'i'), "s", "ok null"},
  };
  // The id is cut to ten letters in the failure message only, to keep the 129-letter one readable.
  for (const auto& c : cases) EXPECT_EQ(store(c.id, c.secret), c.answer) << c.id.substr(0, 10);
  // Reading and deleting apply the same id rule as storing. With "a/b" let through, the record
  // path would point into a subdirectory.
  EXPECT_EQ(has("a b"), bad_id);
  EXPECT_EQ(del("a/b"), bad_id);
  EXPECT_EQ(secrets_.item(kApp, "two"), two_byte_2000);
}

TEST_F(Credentials, DamagedRecords) {
  ASSERT_EQ(store("id", "secret"), "ok null");
  ASSERT_EQ(store("other", "secret2"), "ok null");
  // A record written by the command itself is the base for the padded cases, so only the damage
  // differs from a valid file.
  const std::string good = test::read_file(record("id"));
  const std::string mismatch = "error Application credential JSON identifier does not match";
  const std::string invalid = "error Invalid application credential JSON format";
  // Two kinds of refusal are kept apart: a well-formed record with the wrong schema or id is a
  // mismatch, while anything that does not parse into the record's shape is invalid. That is why
  // schema 2 is a mismatch but 4294967296, one past the largest 32-bit unsigned value, is invalid.
  // Trailing spaces are legal JSON, so padding to exactly 16384 bytes still reads and one byte
  // more hits the size limit.
  const struct {
    std::string what, content, answer;
  } cases[] = {
      {"schema 2", "{\"schema\": 2, \"credential_id\": \"id\", \"secret_store\": \"secret-service\"}", mismatch},
      {"another id's record", test::read_file(record("other")), mismatch},
      {"16385 bytes", good + std::string(16385 - good.size(), ' '), "error Application credential JSON exceeds the 16 KiB limit"},
      {"16384 bytes", good + std::string(16384 - good.size(), ' '), "ok true"},
      {"not JSON", "{\"schema\": 1,", invalid},
      {"trailing text", good + " x", invalid},
      {"a string", "\"id\"", invalid},
      {"repeated key", "{\"schema\": 1, \"schema\": 1, \"credential_id\": \"id\", \"secret_store\": \"secret-service\"}", invalid},
      {"both secret places", "{\"schema\": 1, \"credential_id\": \"id\", \"secret_store\": \"secret-service\", \"api_key\": \"k\"}", invalid},
      {"neither", "{\"schema\": 1, \"credential_id\": \"id\"}", invalid},
      {"other store", "{\"schema\": 1, \"credential_id\": \"id\", \"secret_store\": \"file\"}", invalid},
      {"schema out of range", "{\"schema\": 4294967296, \"credential_id\": \"id\", \"secret_store\": \"secret-service\"}", invalid},
      {"schema as text", "{\"schema\": \"1\", \"credential_id\": \"id\", \"secret_store\": \"secret-service\"}", invalid},
      {"unknown keys skipped", "{\"x\": [], \"schema\": 1, \"credential_id\": \"id\", \"secret_store\": \"secret-service\"}", "ok true"},
      {"empty clear-text secret", "{\"schema\": 1, \"credential_id\": \"id\", \"api_key\": \"\"}", "error Secure credential content is invalid"},
  };
  // Only the file changes from row to row. The secret for "id" stays in the store, which the "ok
  // true" rows depend on.
  for (const auto& c : cases) {
    test::write_file(record("id"), c.content);
    EXPECT_EQ(has("id"), c.answer) << c.what;
  }
  // A record whose secret is gone is an error, not false.
  test::write_file(record("id"), good);
  ASSERT_TRUE(secrets_.clear(kApp, std::string("id")).ok());
  EXPECT_EQ(has("id"), "error Application credential does not exist or cannot be read");
}

// Opening a FIFO for reading normally waits for a writer, and there is none here, so a plain open
// would hang this test and the command.
TEST_F(Credentials, FifoInTheRecordsPlaceDoesNotBlock) {
  ASSERT_TRUE(create_private_dir(home()).ok());
  ASSERT_TRUE(create_private_dir(home() + "/credentials").ok());
  ASSERT_EQ(::mkfifo(record("pipe").c_str(), 0600), 0);
  EXPECT_EQ(has("pipe"), "ok false");
  auto read = read_credential_file(kApp, "pipe", secrets_);  // the reader for the native side checks nothing first
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), "Invalid application credential JSON format");
}

// Only a regular file counts as a credential for has. Delete does not pass the directory off as a
// missing record but hands on the system's error.
TEST_F(Credentials, IdNamingADirectory) {
  ASSERT_TRUE(create_dir_all(record("dir")).ok());
  EXPECT_EQ(has("dir"), "ok false");
  EXPECT_EQ(del("dir"), "error Failed to delete secure credential: Is a directory (os error 21)");
}

TEST_F(Credentials, NoStoreWritesNothing) {
  secrets_.available = false;
  const std::string unavailable = "error Secure credential store is unavailable: the fake store is off";
  // The secret goes to the store before anything is written to disk, so a store that is off leaves
  // no record and no directory behind.
  EXPECT_EQ(store("api", "secret"), unavailable);
  EXPECT_FALSE(exists_nofollow(root_.file("data")));  // not even a directory
  secrets_.available = true;
  ASSERT_EQ(store("api", "secret"), "ok null");
  secrets_.available = false;
  EXPECT_EQ(has("api"), unavailable);
  // The record has to outlive a failed clear. With it gone first, the secret would stay in the
  // store with nothing pointing to it.
  EXPECT_EQ(del("api"), "error Failed to delete secure credential: Secure credential store is unavailable: the fake store is off");
  EXPECT_TRUE(exists_nofollow(record("api")));  // the credential stays whole
  // Without a record there is no secret to clear, so the missing store does not matter.
  EXPECT_EQ(del("never"), "ok false");
}

TEST_F(Credentials, FailedRecordTakesANewSecretBack) {
  ASSERT_TRUE(create_private_dir(home()).ok());
  // A regular file under the directory's name makes the record step fail after the secret is
  // already stored. The store must end up empty again, or a secret without a record would remain.
  test::write_file(home() + "/credentials", "a file where the directory goes");
  EXPECT_EQ(store("api", "secret"), "error Failed to create secure credential directory: File exists (os error 17)");
  EXPECT_EQ(secrets_.size(), 0u);
}

TEST_F(Credentials, CleanupClearsTheApplicationsSecrets) {
  ASSERT_EQ(store("a", "1"), "ok null");
  ASSERT_EQ(store("b", "2"), "ok null");
  // The same credential id under another application. Clearing must go by application id as well,
  // or this item would be lost.
  ASSERT_TRUE(secrets_.store("com.example.other", "a", "theirs").ok());
  auto preview = prepare_data_cleanup(state_, *env_.production, std::chrono::steady_clock::now());
  ASSERT_TRUE(preview.ok());
  EXPECT_NE(json_value_text(*preview).find("{\"name\":\"credentials\",\"files\":2,"), std::string::npos);
  const std::string token = preview->find("confirm_token")->as_string();

  secrets_.available = false;
  // Secrets are cleared before the files, so this failure leaves the records in place and the
  // cleanup can be tried again.
  auto refused = confirm_data_cleanup(state_, *env_.production, secrets_, token, std::chrono::steady_clock::now());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Failed to clear credentials: Secure credential store is unavailable: the fake store is off");
  EXPECT_TRUE(exists_nofollow(record("a")));

  secrets_.available = true;
  // The refused confirm has spent its ticket, so trying again takes a new preview and a new token.
  auto again = prepare_data_cleanup(state_, *env_.production, std::chrono::steady_clock::now());
  ASSERT_TRUE(again.ok());
  auto done = confirm_data_cleanup(state_, *env_.production, secrets_, again->find("confirm_token")->as_string(),
                                   std::chrono::steady_clock::now());
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_FALSE(secrets_.item(kApp, "a").has_value());
  EXPECT_FALSE(secrets_.item(kApp, "b").has_value());
  EXPECT_EQ(secrets_.item("com.example.other", "a"), "theirs");
  EXPECT_FALSE(exists_nofollow(home() + "/credentials"));
  EXPECT_EQ(has("a"), "ok false");

  // Nothing recorded: a missing store does not stop the cleanup.
  secrets_.available = false;
  auto empty = prepare_data_cleanup(state_, *env_.production, std::chrono::steady_clock::now());
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(confirm_data_cleanup(state_, *env_.production, secrets_, empty->find("confirm_token")->as_string(),
                                   std::chrono::steady_clock::now())
                  .ok());
}

TEST(SecretText, WipesItsStorage) {
  std::string text = "short";
  // Wiping overwrites the bytes in place and keeps the length: five letters become five zero
  // bytes, not an empty string.
  wipe_text(text);
  EXPECT_EQ(text, std::string(5, '\0'));
  // Forty letters are more than the common standard libraries keep inside the string object, so
  // the move deals with heap storage. The source must end up empty, leaving no second copy of the
  // secret.
  SecretText a(std::string(40, 'k'));
  SecretText b(std::move(a));
  EXPECT_EQ(b.text(), std::string(40, 'k'));
  EXPECT_TRUE(a.text().empty());  // NOLINT: moved-from is checked on purpose
}

}  // namespace
}  // namespace qx
