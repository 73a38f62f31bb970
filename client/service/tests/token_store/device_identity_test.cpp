#include "token_store/token_store.h"
#include "token_test_support.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

struct Identity : token_test::ProductFolder {
  fs::path file = product / "device_identity";
};

}  // namespace

TEST(DeviceIdentityRule, AcceptsTheFourFormsExactly) {
  const std::string u = kUuid;
  for (std::string ok :
       {u, std::string("0F8FAD5BD9CB469FA16570867728950e"), "{" + u + "}", "urn:uuid:" + u,
        std::string("00000000-0000-0000-0000-000000000000"), std::string("{0F8FAD5B-D9CB-469F-A165-70867728950E}")}) {
    EXPECT_TRUE(token_store::is_valid_device_identity(ok)) << ok;
  }
  for (std::string bad : {std::string(""), u.substr(1), u + " ", " " + u, "URN:uuid:" + u, "urn:UUID:" + u, "{" + u,
                          u + "}", "(" + u + ")", std::string("0f8fad5bd-9cb-469f-a165-70867728950e"),
                          std::string("0f8fad5b-d9cb-469f-a165-70867728950g"),
                          std::string("0f8fad5bd9cb469fa16570867728950"), "urn:uuid:{" + u.substr(1) + "}"}) {
    EXPECT_FALSE(token_store::is_valid_device_identity(bad)) << bad;
  }
}

TEST_F(Identity, LoadTrimsWhiteSpaceAndKeepsTheFormAsWritten) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {std::string(kUuid) + "\n", kUuid},
      {"\t {0F8FAD5B-D9CB-469F-A165-70867728950E}\r\n", "{0F8FAD5B-D9CB-469F-A165-70867728950E}"},
      {"\xC2\xA0" + std::string(kUuid) + "\xE3\x80\x80", kUuid},  // Unicode white space
      {"", std::nullopt},
      {" \n\t ", std::nullopt},
      {"\xEF\xBB\xBF" + std::string(kUuid), std::nullopt},  // a byte-order mark is not white space
      {std::string(kUuid).substr(1), std::nullopt},
      {std::string(kUuid) + "\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    put("device_identity", c.text);
    EXPECT_EQ(token_store::load_device_identity(), c.want) << c.text;
  }
  fs::remove(file);
  EXPECT_EQ(token_store::load_device_identity(), std::nullopt);
  EXPECT_TRUE(lines().empty());
}

TEST_F(Identity, PlantedFileIsIgnored) {
  put("device_identity", kUuid, 0644);
  EXPECT_EQ(token_store::load_device_identity(), kUuid);
  token_test::make_foreign(file);
  EXPECT_EQ(token_store::load_device_identity(), std::nullopt);
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0].rfind("WARN velmora_host::token_store: Ignoring device identity: ", 0), 0u) << lines()[0];
}

TEST_F(Identity, PersistStoresValidTextsAsGivenAndRefusesTheRest) {
  fs::remove_all(product);  // the folder is created on demand
  const std::string urn = std::string("urn:uuid:") + kUuid;
  token_store::persist_device_identity(urn);
  EXPECT_EQ(test_support::read_file(file), urn);
  EXPECT_EQ(token_store::load_device_identity(), urn);

  token_store::persist_device_identity(std::string(kUuid) + " ");
  token_store::persist_device_identity("not-a-uuid");
  EXPECT_EQ(test_support::read_file(file), urn);
  token_store::persist_device_identity(kUuid);  // also when nothing changes it is written
  token_store::persist_device_identity(kUuid);
  EXPECT_EQ(test_support::read_file(file), kUuid);
  EXPECT_EQ(token_store::device_identity_path(), file);
  const std::string t = "velmora_host::token_store: ";
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "INFO " + t + "Canonical device identity persisted",
                         "WARN " + t + "Refusing to persist an invalid device identity",
                         "WARN " + t + "Refusing to persist an invalid device identity",
                         "INFO " + t + "Canonical device identity persisted",
                         "INFO " + t + "Canonical device identity persisted",
                     }));
}

TEST_F(Identity, FolderThatCannotBeCreatedIsReported) {
  fs::remove_all(product);
  std::ofstream(product) << "a file where the folder should be";
  token_store::persist_device_identity(kUuid);
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0].rfind("ERROR velmora_host::token_store: Failed to create device identity directory: ", 0), 0u)
      << lines()[0];
}
