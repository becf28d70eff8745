// The settings of what the program tells outside: webhooks, the
// post-recording command and the window's live messages, in config.json.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "config/config_file.h"
#include "config/recording_settings.h"
#include "text/encoding.h"

namespace livekeep {
namespace {

using livekeep::test::TempDir;

std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

unsigned mode_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::vector<StreamerProfile> no_rows() {
  return {};
}

TEST(NotifySettings, OnlyHttpAndHttpsAddressesWithAHostServeAsWebhooks) {
  struct Case {
    const char* url;
    bool web;
  };
  const Case cases[] = {
      {"https://example.com/hook?token=abc", true},
      {"http://127.0.0.1:8080/", true},
      {"HTTPS://Example.com", true},
      {"file:///etc/passwd", false},
      {"ftp://example.com/x", false},
      {"gopher://example.com", false},
      {"https://", false},
      {"http:///path", false},
      {"https://exa mple.com", false},
      {"https://example.com/\n", false},
      {"example.com/hook", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_web_address(c.url), c.web) << c.url;
}

TEST(NotifySettings, AHookIsAddedOncePerAddressAndRemovedByIt) {
  RecordingSettings settings;
  EXPECT_FALSE(settings.holds_secrets());
  settings.put_webhook({"https://a/", {"streamer_live"}});
  settings.put_webhook({"https://b/", {}});
  settings.put_webhook({"https://a/", {"part_closed", "recording_ended"}});
  EXPECT_EQ(settings.webhooks(),
            (std::vector<WebhookSetting>{{"https://a/", {"part_closed", "recording_ended"}},
                                         {"https://b/", {}}}));
  EXPECT_TRUE(settings.holds_secrets());
  EXPECT_FALSE(settings.remove_webhook("https://c/"));
  EXPECT_TRUE(settings.remove_webhook("https://a/"));
  EXPECT_TRUE(settings.remove_webhook("https://b/"));
  EXPECT_TRUE(settings.webhooks().empty());
  EXPECT_FALSE(settings.holds_secrets());
}

TEST(NotifySettings, ExtrasAreWrittenOnlyWhenSetInTheFileLayout) {
  ConfigExtras extras;
  extras.post_command = utf8_to_gbk("ffmpeg -i {file} -c copy \"{stem} 转.mp4\"");
  extras.notify_live = false;
  extras.webhooks = {{"https://hooks.example/a?t=1", {"streamer_live", "part_closed"}},
                     {"http://127.0.0.1:9/b", {}}};
  EXPECT_EQ(ConfigFile::config_text("/rec", kDefinitionBluRay, {}, {}, extras),
            "{\r\n"
            "\t\"config\":{\r\n"
            "\t\t\"save\":\"/rec\",\r\n"
            "\t\t\"definition\":\"蓝光\",\r\n"
            "\t\t\"post_command\":\"ffmpeg -i {file} -c copy \\\"{stem} 转.mp4\\\"\",\r\n"
            "\t\t\"notify_live\":false\r\n"
            "\t},\r\n"
            "\t\"webhooks\":[{\r\n"
            "\t\t\t\"url\":\"https://hooks.example/a?t=1\",\r\n"
            "\t\t\t\"events\":[\"streamer_live\",\"part_closed\"]\r\n"
            "\t\t},{\r\n"
            "\t\t\t\"url\":\"http://127.0.0.1:9/b\"\r\n"
            "\t\t}]\r\n"
            "}");
  // The defaults leave the layout as it always was.
  EXPECT_EQ(ConfigFile::config_text("/rec", kDefinitionBluRay, {}, {}, ConfigExtras{}),
            ConfigFile::config_text("/rec", kDefinitionBluRay, {}));
}

TEST(NotifySettings, SavedExtrasLoadBack) {
  TempDir home;
  RecordingSettings saved;
  saved.set_post_command(utf8_to_gbk("/usr/local/bin/转码 '{file}'"));
  saved.set_notify_live(false);
  saved.set_webhooks({{"https://a/1", {"alert_low_disk"}}, {"https://b/2", {}}});
  ASSERT_TRUE(ConfigFile(home.path()).save_config(saved, no_rows).written);

  RecordingSettings loaded;
  ConfigFile(home.path()).load_config(loaded, [](const StreamerProfile&) { return true; });
  EXPECT_EQ(loaded.post_command(), saved.post_command());
  EXPECT_FALSE(loaded.notify_live());
  EXPECT_EQ(loaded.webhooks(), saved.webhooks());
}

TEST(NotifySettings, LoadsHandEditedExtras) {
  struct Case {
    const char* name;
    std::string config_members;  // inside "config", after "save"
    std::string top_members;     // after "config"
    bool notify_live;
    std::string post_command;
    std::vector<WebhookSetting> hooks;
  };
  const Case cases[] = {
      {"absent", "", "", true, "", {}},
      {"explicit false", R"(,"notify_live":false)", "", false, "", {}},
      {"explicit true", R"(,"notify_live":true)", "", true, "", {}},
      {"a text is no switch", R"(,"notify_live":"false")", "", true, "", {}},
      {"a command", R"(,"post_command":"x 'y z'")", "", true, "x 'y z'", {}},
      {"a bare address", "", R"(,"webhooks":["https://a/"])", true, "", {{"https://a/", {}}}},
      {"an element without an address is passed over",
       "",
       R"(,"webhooks":[{"events":["part_closed"]},{"url":"https://b/","events":[]}])",
       true,
       "",
       {{"https://b/", {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    write_bytes(home / "config.json",
                R"({"config":{"save":"/r")" + c.config_members + "}" + c.top_members + "}");
    // Settings unlike any case, so a load that leaves one alone shows.
    RecordingSettings settings;
    settings.set_notify_live(!c.notify_live);
    settings.set_post_command("before");
    settings.set_webhooks({{"https://before/", {}}});
    ConfigFile(home.path()).load_config(settings, [](const StreamerProfile&) { return true; });
    EXPECT_EQ(settings.notify_live(), c.notify_live);
    EXPECT_EQ(settings.post_command(), c.post_command);
    EXPECT_EQ(settings.webhooks(), c.hooks);
  }
}

TEST(NotifySettings, AFileHoldingWebhooksIsTheOwnersAlone) {
  TempDir home;
  ConfigFile file(home.path());
  RecordingSettings settings;
  settings.set_save_folder("/rec");
  ASSERT_TRUE(file.save_config(settings, no_rows).written);
  EXPECT_EQ(mode_of(home / "config.json"), 0644u);

  settings.put_webhook({"https://hooks.example/?token=secret", {}});
  ASSERT_TRUE(file.save_config(settings, no_rows).written);
  EXPECT_EQ(mode_of(home / "config.json"), 0600u);
  EXPECT_NE(read_bytes(home / "config.json").find("token=secret"), std::string::npos);

  settings.remove_webhook("https://hooks.example/?token=secret");
  ASSERT_TRUE(file.save_config(settings, no_rows).written);
  EXPECT_EQ(mode_of(home / "config.json"), 0644u);
}

TEST(NotifySettings, TheCopyOfAnUnreadableFileIsTheOwnersAlone) {
  TempDir home;
  write_bytes(home / "config.json", R"({"webhooks":["https://a/?token=x"] broken)");
  ConfigFile file(home.path());
  RecordingSettings settings;
  ASSERT_TRUE(file.load_config(settings, [](const StreamerProfile&) { return true; }).unreadable);
  const ConfigSave saved = file.save_config(settings, no_rows);
  ASSERT_TRUE(saved.backup_made);
  EXPECT_EQ(mode_of(home / "config.json.bak"), 0600u);
}

}  // namespace
}  // namespace livekeep
