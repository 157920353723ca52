// Which address a request comes from: the socket's peer, or, when the peer is a trusted
// proxy, the client that proxy names in X-Forwarded-For (or, without that, Forwarded).
#ifndef ORDELIN_SERVER_SERVICE_CLIENT_ADDRESS_H
#define ORDELIN_SERVER_SERVICE_CLIENT_ADDRESS_H

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ordelin::server {

// An IPv4 or IPv6 address as 16 bytes (IPv4 as ::ffff:a.b.c.d).
struct IpAddress {
    std::array<std::uint8_t, 16> bytes{};
    static std::optional<IpAddress> Parse(const std::string& text);
    std::string ToString() const;
};

class TrustedProxies {
public:
    TrustedProxies() = default;
    // CIDRs such as 10.0.0.0/8, 127.0.0.1 (a single address) or fd00::/8; throws
    // std::invalid_argument naming the first that is not one.
    explicit TrustedProxies(const std::vector<std::string>& cidrs);

    bool Contains(const IpAddress& address) const;
    bool Empty() const { return m_ranges.empty(); }

    // The client of a request whose socket peer is peer. Only a trusted peer's headers are
    // read: walking X-Forwarded-For from the right (the entry the nearest proxy appended),
    // the first address that is not a trusted proxy is the client. A header that names no
    // valid address leaves the peer.
    std::string Client(const std::string& peer, const std::string& forwardedFor,
                       const std::string& forwarded) const;

private:
    struct Range {
        IpAddress base;
        int bits;
    };
    std::vector<Range> m_ranges;
};

}  // namespace ordelin::server

#endif  // ORDELIN_SERVER_SERVICE_CLIENT_ADDRESS_H
