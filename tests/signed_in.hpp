#pragma once
// The set-up of most tests that talk to a fake service: a fresh app folder
// whose board-token.txt holds a credential, and a Client of it.
#include <string>
#include <utility>

#include "client.hpp"
#include "temp_dir.hpp"

struct SignedIn {
  explicit SignedIn(const std::string& base_url, ClientHooks hooks = {})
      : client(with_credential(app).path(), base_url, std::move(hooks)) {}

  TempDir app;
  Client client;

 private:
  static const TempDir& with_credential(const TempDir& folder) {
    folder.write("board-token.txt", "board-secret");
    return folder;
  }
};
