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
  ASSERT_TRUE(fallback.ok()) << fallback.error().display();
  config.app.icon.reset();
  auto builtin = load_app_icon(vfs, config);
  ASSERT_TRUE(builtin.ok());
  EXPECT_EQ(fallback.value().rgba, builtin.value().rgba);
  // The largest of its ten images, with transparent corners and an opaque middle.
  EXPECT_EQ(builtin.value().width, 256u);
  EXPECT_EQ(builtin.value().height, 256u);
  const std::vector<uint8_t>& px = builtin.value().rgba;
  ASSERT_EQ(px.size(), 256u * 256u * 4u);
  EXPECT_EQ(px[3], 0);
  EXPECT_EQ(px[(128 * 256 + 20) * 4 + 3], 255);
}

TEST(SelectIcoImage, PicksTheLargestEntry) {
  std::vector<uint8_t> ico = tiny_ico();
  // A single-entry file comes back as itself.
  EXPECT_EQ(select_ico_image(ico), ico);
  // The built-in file's 256-pixel entry is a PNG, handed over alone.
  std::span<const uint8_t> builtin = builtin_icon_file();
  std::vector<uint8_t> png = select_ico_image(builtin);
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(png[1], 'P');
  // Directories that do not fit the file are passed on for the decoder to refuse.
  std::vector<uint8_t> cut(ico.begin(), ico.begin() + 30);
  EXPECT_EQ(select_ico_image(cut), cut);
  const std::string junk = "junk";
  std::vector<uint8_t> j(junk.begin(), junk.end());
  EXPECT_EQ(select_ico_image(j), j);
}

TEST(BuiltinIconFile, HoldsTenSizes) {
  std::span<const uint8_t> ico = builtin_icon_file();
  ASSERT_GT(ico.size(), 6u + 16u * 10u);
  EXPECT_EQ(ico[2] | ico[3] << 8, 1);   // an icon file
  EXPECT_EQ(ico[4] | ico[5] << 8, 10);  // with ten images
  std::vector<int> sizes;
  for (int i = 0; i < 10; ++i) sizes.push_back(ico[6 + 16 * i] == 0 ? 256 : ico[6 + 16 * i]);
  EXPECT_EQ(sizes, (std::vector<int>{16, 20, 24, 32, 40, 48, 64, 96, 128, 256}));
}

}  // namespace
}  // namespace qx
