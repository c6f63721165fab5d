#pragma once
// Enrolment of a TV device in the WireGuard VPN: the device posts its token and public key, gets
// an address of the pool 10.8.0.50-10.8.0.249 and the server's key and endpoint. Runs on the
// machine that hosts the VPN, whose interface wg0 it changes with `wg set` and `wg-quick save`
// (the programs WG_PATH and WG_QUICK_PATH of the configuration).
//
// Enrolments of one process are serialised, so that two devices never get the same address.
// Errors of the tenant registry are not caught (db_backend::DbError reaches the caller); a failure
// to copy the address to the clinic's database is only printed.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace ostrevia {
struct Config;
}

namespace ostrevia::vpn_enrolment {

// Status 200 with the address, the server's key and endpoint; else the status and the error text.
struct Answer {
    int status = 200;
    std::string error;
    std::string vpn_ip;
    std::string server_pubkey;
    std::string endpoint;
};

// A WireGuard public key as text: 43 characters of standard base64 and one "=".
bool valid_pubkey(const std::string& pubkey);
// The first address of the pool that `taken` does not hold; nothing when the pool is full.
std::optional<std::string> first_free_address(const std::vector<std::string>& taken);

// Enrols the device named by `request` ({token, pubkey}; anything else counts as an object
// without keys).
Answer enrol(const nlohmann::ordered_json& request, const Config& config);

}  // namespace ostrevia::vpn_enrolment
