#pragma once

#include <string>

// Every member is text, ports included; an empty member means "not given".

/// The installer's configuration, from "config".
struct parameter {
  std::string Dir;       // "dir"
  std::string Keystore;  // "privatekey"
  std::string Password;  // "Password"
  std::string Port;      // "port"
  std::string Wsport;    // "wsport"
};

/// The one member taken from the account key file.
struct address {
  std::string Address;  // "address"
};

/// What a later start of the node needs; written in this member order.
struct startupParameter {
  std::string Dir;        // "dir"
  std::string ChainNode;  // "chainNode"
  std::string Address;    // "address"
  std::string Bootnodes;  // "bootnodes"
  std::string Port;       // "port"
  std::string Wsport;     // "wsport"
};

/// Stateless loader: any instance serves every call.
struct JsonStruct {
  /// Fills the record from the file by the JSON decoding rules. Reports
  /// nothing: a missing, unreadable or malformed file leaves it unchanged.
  void Load(const std::string& filename, parameter& out) const;
  void Load(const std::string& filename, address& out) const;
  void Load(const std::string& filename, startupParameter& out) const;
};
