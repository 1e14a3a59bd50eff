// The icon decoder runs inside the desktop shell module, which these tests
// load from the bytes carried in the binary, as a desktop run does; no
// display is needed.
#include <gtest/gtest.h>

#include <string>

#include "app/desktop_shell.h"

namespace qx {
namespace {

void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
  put16(b, uint16_t(v));
  put16(b, uint16_t(v >> 16));
}

// A 2x2 ICO with one 32-bit DIB image: red, green / blue, half-transparent white.
std::vector<uint8_t> tiny_ico() {
  std::vector<uint8_t> dib;
  put32(dib, 40);
  put32(dib, 2);
  put32(dib, 4);  // twice the height: the colour rows and the mask
  put16(dib, 1);
  put16(dib, 32);
  for (int i = 0; i < 6; ++i) put32(dib, 0);
  // Bottom row first, BGRA.
  const uint8_t rows[] = {0xff, 0, 0, 0xff, 0xff, 0xff, 0xff, 0x80, 0, 0, 0xff, 0xff, 0, 0xff, 0, 0xff};
  dib.insert(dib.end(), std::begin(rows), std::end(rows));
  for (int i = 0; i < 8; ++i) dib.push_back(0);  // AND mask, rows padded to 4 bytes
  std::vector<uint8_t> ico;
  put16(ico, 0);
  put16(ico, 1);
  put16(ico, 1);
  ico.push_back(2);
  ico.push_back(2);
  ico.push_back(0);
  ico.push_back(0);
  put16(ico, 1);
  put16(ico, 32);
  put32(ico, uint32_t(dib.size()));
  put32(ico, 22);
  ico.insert(ico.end(), dib.begin(), dib.end());
  return ico;
}

TEST(DesktopShellModule, LoadsFromTheCarriedBytes) {
  auto api = load_desktop_shell();
  ASSERT_TRUE(api.ok()) << api.error().display();
  EXPECT_EQ(api.value()->abi_version, QX_SHELL_ABI_VERSION);
  EXPECT_EQ(load_desktop_shell().value(), api.value());  // once per process
}

TEST(DecodeIcon, GivesRgbaRowsTopDown) {
  std::vector<uint8_t> ico = tiny_ico();
  auto icon = decode_icon(ico, "icons/app.ico");
  ASSERT_TRUE(icon.ok()) << icon.error().display();
  ASSERT_EQ(icon.value().width, 2u);
  ASSERT_EQ(icon.value().height, 2u);
  const std::vector<uint8_t> want = {0xff, 0, 0, 0xff, 0, 0xff, 0, 0xff, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0x80};
  EXPECT_EQ(icon.value().rgba, want);
}

TEST(DecodeIcon, CorruptBytesNameTheLabel) {
  const std::string junk = "not an icon at all";
  auto icon = decode_icon({reinterpret_cast<const uint8_t*>(junk.data()), junk.size()}, "icons/app.ico");
  ASSERT_FALSE(icon.ok());
  EXPECT_EQ(icon.error().display().rfind("Configuration error: Failed to read app.icon `icons/app.ico`: ", 0), 0u)
      << icon.error().display();
}

TEST(LoadAppIcon, ProjectIconMissingIconAndBuiltIn) {
  std::vector<uint8_t> ico = tiny_ico();
  const EmbeddedFile files[] = {{"icons/app.ico", ico}};
  Vfs vfs(EmbeddedSource{files});
  AppJson config;
  config.app.icon = "icons/app.ico";
  auto own = load_app_icon(vfs, config);
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(own.value().width, 2u);
  config.app.icon = "icons/missing.ico";  // silently the built-in one
  auto fallback = load_app_icon(vfs, config);
  ASSERT_TRUE(fallback.ok());
  EXPECT_EQ(fallback.value().width, builtin_icon().width);
  EXPECT_EQ(fallback.value().rgba, builtin_icon().rgba);
  IconImage builtin = builtin_icon();
  EXPECT_EQ(builtin.rgba.size(), size_t(builtin.width) * builtin.height * 4);
  EXPECT_EQ(builtin.rgba[3], 0);  // transparent corner
}

}  // namespace
}  // namespace qx
