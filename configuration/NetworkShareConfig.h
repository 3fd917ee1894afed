#pragma once

#include "configuration/ConfigAggregate.h"
#include "configuration/ConfigEncryptedString.h"
#include "configuration/ConfigString.h"

// Credentials of one network share used by a job's folders. Element always
// "NetworkShareConfig".
class NetworkShareConfig : public ConfigAggregate {
 public:
  NetworkShareConfig();
  NetworkShareConfig(const NetworkShareConfig& source, bool keepModified);

  ConfigString uncPath{"uncPath", ""};
  ConfigString username{"username", ""};
  ConfigEncryptedString password{"password", ""};

  NetworkShareConfig* next[1] = {nullptr};  // list links
  NetworkShareConfig* prev[1] = {nullptr};

 private:
  void UpdateItems();
};
