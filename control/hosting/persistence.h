// The control's persistent state: no property of its own, only the version
// 1.0 (0x10000) and the extent that every control keeps. Loading accepts any
// stored version (it is converted); saving always writes the current one.
#ifndef ORDELIN_CONTROL_HOSTING_PERSISTENCE_H
#define ORDELIN_CONTROL_HOSTING_PERSISTENCE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ordelin::hosting {

// 100 x 50 pixels at 96 dpi, in HIMETRIC units.
constexpr std::int32_t DEFAULT_EXTENT_X = 2646;
constexpr std::int32_t DEFAULT_EXTENT_Y = 1323;

struct PersistentState {
    std::uint32_t loadedVersion = 0;  // what the last load found; 0 before any
    std::int32_t extentX = DEFAULT_EXTENT_X;
    std::int32_t extentY = DEFAULT_EXTENT_Y;
};

// Named 32-bit values of a property bag.
class IPropertyBagAccess {
public:
    virtual ~IPropertyBagAccess() = default;
    virtual bool Read(const std::string& name, std::int32_t& value) = 0;  // false: absent
    virtual bool Write(const std::string& name, std::int32_t value) = 0;
};

// Property names: "_Version", "_ExtentX", "_ExtentY", "_StockProps".
bool SaveToPropertyBag(IPropertyBagAccess& bag, const PersistentState& state);
// Absent values keep their defaults. Any extent is taken as stored: zero is
// the size of a hidden control, and a container working in a mapping mode
// whose y axis points up may keep a negative height.
bool LoadFromPropertyBag(IPropertyBagAccess& bag, PersistentState& state);

// The stream form: four little-endian 32-bit words, version, extent x, extent y,
// stock property flags (0).
constexpr std::size_t STREAM_STATE_SIZE = 16;
std::vector<std::uint8_t> SaveToStream(const PersistentState& state);
bool LoadFromStream(const std::uint8_t* data, std::size_t size, PersistentState& state);

}  // namespace ordelin::hosting

#endif  // ORDELIN_CONTROL_HOSTING_PERSISTENCE_H
