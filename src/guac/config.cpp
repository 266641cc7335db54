/*
 * Turns a Target into the Config that Stream::Handshake sends, where Parameters are looked up by
 * the names guacd lists.
 */
#include "guac/config.hpp"

namespace veyra::guac {

Config newConnectionConfig(const Target& target) {
  Config config;
  config.Protocol = target.protocol;
  // With width 0 and height 900 the result asks for 1024 by 900.
  if (target.width != 0) config.OptimalScreenWidth = target.width;
  if (target.height != 0) config.OptimalScreenHeight = target.height;
  if (target.dpi != 0) config.OptimalResolution = target.dpi;
  config.AudioMimetypes = {"audio/L16", "rate=44100", "channels=2"};
  config.Parameters = {{"ignore-cert", "true"},       {"security", ""},
                       {"hostname", target.host},     {"port", target.port},
                       {"username", target.username}, {"password", target.password}};
  return config;
}

}  // namespace veyra::guac
