// The YAML decoding hooks. The first byte chooses the form of the rest:
// - a configuration document for Decode (bwlist.bans / bwlist.allows and mitm through their
//   hooks); documents that name a path with a slash are skipped, so no run reads outside files
//   such as /dev/zero;
// - the contents of a site-list file for the WebSites hook, as they are or sealed under the
//   site-list key first, so the fuzzer reaches the YAML inside.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include <yaml-cpp/yaml.h>

#include "config/config.h"
#include "core/cipher.h"

namespace {

const std::string& siteFile() {
  static const std::string path = "/tmp/lp-fuzz-sites-" + std::to_string(::getpid()) + ".txt";
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: {
      if (rest.find('/') != std::string_view::npos) return 0;
      YAML::Node root;
      try {
        root = YAML::Load(std::string(rest));
      } catch (const YAML::Exception&) {
        return 0;
      }
      lp::config::Config c;
      (void)lp::config::Decode(root, c);
      break;
    }
    default: {
      std::string contents(rest);
      if (data[0] % 3 == 2) {
        const auto key = lp::config::SiteListKey();
        auto sealed =
            lp::core::ExEncrypt(std::as_bytes(std::span(key.data(), key.size())), contents);
        if (sealed.ec) return 0;
        contents = std::move(sealed.text);
      }
      std::ofstream(siteFile(), std::ios::binary | std::ios::trunc) << contents;
      lp::config::WebSites w;
      (void)w.UnmarshalYAML(YAML::Node(siteFile()));
      break;
    }
  }
  lp::config::mBlackPatterns.clear();
  lp::config::mWritePatterns.clear();
  lp::config::reBlacks.clear();
  lp::config::reWrites.clear();
  return 0;
}
