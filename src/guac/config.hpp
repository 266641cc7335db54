// The settings of one guacd connection and how a new connection's
// settings are made. Pure.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace veyra::guac {

inline constexpr int kDefaultWidth = 1024;
inline constexpr int kDefaultHeight = 768;
inline constexpr int kDefaultDpi = 96;

struct Config {
  std::string ConnectionID;  // empty for a new connection
  std::string Protocol;
  std::map<std::string, std::string> Parameters;
  int OptimalScreenWidth = kDefaultWidth;
  int OptimalScreenHeight = kDefaultHeight;
  int OptimalResolution = kDefaultDpi;
  std::vector<std::string> AudioMimetypes;
  std::vector<std::string> VideoMimetypes;
  std::vector<std::string> ImageMimetypes;
};

// The remote end a session names and the screen it asks for; 0 keeps a
// default size or resolution.
struct Target {
  std::string protocol;  // "rdp", "ssh", ...
  std::string host;
  std::string port;
  std::string username;
  std::string password;
  int width = 0;
  int height = 0;
  int dpi = 0;
};

// The settings of a new connection to `target`: its host, port and login,
// certificates not checked, any security mode, 44.1 kHz stereo audio.
Config newConnectionConfig(const Target& target);

}  // namespace veyra::guac
