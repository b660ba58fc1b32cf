// An ARM image for the simulated board: what is loaded into flash and SRAM, from an ELF file, a
// raw binary (at the start of flash) or Intel HEX, and the ELF's symbols when there are any.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace sim::arm {

struct ArmImage {
    static constexpr uint32_t kFlashBase = 0x08000000u;
    static constexpr uint32_t kFlashSize = 64u * 1024u;
    static constexpr uint32_t kSramBase = 0x20000000u;
    static constexpr uint32_t kSramSize = 20u * 1024u;

    std::string path;
    std::vector<uint8_t> flash;  // kFlashSize bytes, erased (0xFF) where nothing is loaded
    // What the file loads into SRAM (rare: the start-up copies its data there itself).
    std::vector<uint8_t> sram;  // kSramSize bytes
    bool sram_loaded = false;

    // Symbols of an ELF image: functions by address, and variables and global labels by name.
    struct Symbol {
        std::string name;
        uint32_t size;
        bool weak;
    };
    std::map<uint32_t, Symbol> functions;  // Thumb bit cleared
    std::map<std::string, uint32_t> objects;

    // The function whose code holds `address`, empty when none is known.
    std::string function_at(uint32_t address) const;
    // Address of an object (a variable), 0 when the image has no such symbol.
    uint32_t object(const std::string& name) const;
};

// Loads `path`: an ELF file (by its contents), Intel HEX (a .hex file) or a raw binary at the
// start of flash (a .bin file). Null with a message in `error` when the file cannot be read,
// is not a little-endian 32-bit ARM ELF, loads nothing into flash or SRAM, or does not fit them.
std::shared_ptr<const ArmImage> load_image(const std::string& path, std::string* error);
// The same from bytes in memory (`name` for messages).
std::shared_ptr<const ArmImage> load_image_bytes(const std::vector<uint8_t>& bytes, const std::string& name,
                                                 std::string* error);

}  // namespace sim::arm
