/*
 * Builds a simulated board's flash and SRAM contents from an ELF, Intel HEX or raw binary file,
 * and looks up symbols in the result. load_image() reads the file and hands its bytes to
 * load_image_bytes(), which creates full-size memories, picks the format and runs its loader. Each
 * format writes through Loader::place(), the one spot where addresses are mapped and checked. A
 * failure anywhere leaves a message in `error` and yields a null pointer, so a partly filled image
 * never reaches the caller.
 */
#include "image.h"

#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>

#include "elf.h"

namespace sim::arm {

namespace {

// State shared by the format loaders during one load. It holds a reference, so the image must
// outlive it, with its path and both memories already set.
struct Loader {
    ArmImage& image;
    std::string* error;
    bool loaded_any = false;

    // Always returns false, so a caller can report and give up in one return statement.
    bool fail(const std::string& message) const {
        *error = image.path + ": " + message;
        return false;
    }

    // Places `size` bytes at `address` (the bytes, or zeros when `bytes` is null).
    bool place(uint32_t address, const uint8_t* bytes, uint32_t size) {
        // An empty block succeeds at any address and does not count as loaded, so a file of
        // nothing but empty blocks still ends in "nothing to load".
        if (size == 0) return true;
        std::vector<uint8_t>* target = nullptr;
        uint32_t offset = 0;
        // Flash is also seen at 0 when the board boots from it.
        const uint32_t flash_address = address < ArmImage::kFlashSize ? address + ArmImage::kFlashBase : address;
        // One unsigned compare tests both ends, as an address below the base wraps to a huge
        // value. Address 0x100 becomes 0x08000100 and gives offset 0x100.
        if (flash_address - ArmImage::kFlashBase < ArmImage::kFlashSize) {
            target = &image.flash;
            offset = flash_address - ArmImage::kFlashBase;
            // Comparing with the room left avoids an overflowing `offset + size`. At offset
            // 0xFFF0, 16 bytes fit and 17 do not.
            if (size > ArmImage::kFlashSize - offset)
                return fail(describe(address, size) + " does not fit the 64 KiB flash");
        } else if (address - ArmImage::kSramBase < ArmImage::kSramSize) {
            target = &image.sram;
            offset = address - ArmImage::kSramBase;
            if (size > ArmImage::kSramSize - offset)
                return fail(describe(address, size) + " does not fit the 20 KiB SRAM");
            image.sram_loaded = true;
        } else {
            return fail(describe(address, size) + " is neither in flash (0x08000000, 64 KiB) nor in SRAM (0x20000000, 20 KiB)");
        }
        if (bytes != nullptr)
            std::memcpy(target->data() + offset, bytes, size);
        else
            std::memset(target->data() + offset, 0, size);
        loaded_any = true;
        return true;
    }

    static std::string describe(uint32_t address, uint32_t size) {
        char text[96];
        std::snprintf(text, sizeof text, "%u bytes at 0x%08X", size, address);
        return text;
    }
};

bool load_elf(std::vector<uint8_t> bytes, Loader& loader) {
    std::string problem;
    const std::optional<ElfFile> elf = ElfFile::parse(std::move(bytes), &problem);
    if (!elf) return loader.fail(problem);
    if (elf->machine() != kEmArm)
        return loader.fail("an ELF file for another processor (machine " + std::to_string(elf->machine()) + "), not ARM");
    for (const ElfSegment& g : elf->segments()) {
        // Only the `filesz` bytes are placed. The rest of a larger `memsz` keeps the initial fill,
        // which is zero in SRAM.
        if (g.type != kPtLoad || (g.filesz == 0 && g.memsz == 0)) continue;
        // The load address (a data segment's image sits in flash; the start-up copies it).
        if (!loader.place(g.paddr, elf->data(g), g.filesz)) return false;
    }
    if (!loader.loaded_any) return loader.fail("nothing to load into flash or SRAM");

    // Symbols, for the names of functions and of the variables the board looks at.
    for (const ElfSymbol& sym : elf->symbols()) {
        if (sym.name.empty()) continue;
        const bool weak = sym.bind == kStbWeak;
        // Bit 0 of a Thumb function's symbol is a mode flag, not part of the address: 0x08000101
        // is stored under 0x08000100. Between two names of equal strength the first stays.
        if (sym.type == kSttFunc) {
            // Of several names for one function (a handler and its weak aliases), the strong one.
            auto [it, fresh] = loader.image.functions.try_emplace(sym.value & ~1u, ArmImage::Symbol{sym.name, sym.size, weak});
            if (!fresh && it->second.weak && !weak) it->second = {sym.name, sym.size, weak};
        } else if (sym.type == kSttObject || (sym.type == kSttNoType && sym.bind != kStbLocal)) {
            // A repeated name takes the last value. Untyped local symbols, such as the ARM mapping
            // symbols $t and $d, are left out.
            loader.image.objects[sym.name] = sym.value;  // variables, and global labels
        }
    }
    return true;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Takes one record per line and places data as it goes. Success needs an end-of-file record, and
// whatever follows that record is ignored.
bool load_hex(const std::vector<uint8_t>& bytes, Loader& loader) {
    // Base address added to the 16-bit address of each data record until another type 2 or 4
    // record replaces it. A value of 0x0800 gives 0x08000000 from type 4 and 0x8000 from type 2.
    uint32_t upper = 0;
    size_t pos = 0;
    int line = 0;
    while (pos < bytes.size()) {
        size_t end = pos;
        while (end < bytes.size() && bytes[end] != '\n') ++end;
        std::string text(bytes.begin() + static_cast<long>(pos), bytes.begin() + static_cast<long>(end));
        pos = end + 1;
        ++line;
        while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.pop_back();
        if (text.empty()) continue;
        const std::string where = "Intel HEX line " + std::to_string(line) + ": ";
        // The shortest record is a colon and five bytes (count, two of address, type, checksum),
        // 11 characters. A colon plus digit pairs always has an odd length.
        if (text[0] != ':' || text.size() < 11 || text.size() % 2 == 0) return loader.fail(where + "not a record");
        std::vector<uint8_t> record;
        for (size_t i = 1; i + 1 < text.size(); i += 2) {
            const int hi = hex_digit(text[i]);
            const int lo = hex_digit(text[i + 1]);
            if (hi < 0 || lo < 0) return loader.fail(where + "not hexadecimal");
            record.push_back(static_cast<uint8_t>(hi * 16 + lo));
        }
        // The checksum byte makes the whole record sum to zero modulo 256: for :00000001FF, 0x01 +
        // 0xFF is 0x100, which leaves 0.
        uint8_t sum = 0;
        for (uint8_t b : record) sum = static_cast<uint8_t>(sum + b);
        if (sum != 0) return loader.fail(where + "checksum mismatch");
        const uint32_t count = record[0];
        if (record.size() != count + 5) return loader.fail(where + "length mismatch");
        const uint32_t address = (static_cast<uint32_t>(record[1]) << 8) | record[2];
        const uint8_t type = record[3];
        const uint8_t* data = record.data() + 4;
        switch (type) {
            case 0:
                if (!loader.place(upper + address, data, count)) return false;
                break;
            case 1: return loader.loaded_any || loader.fail("nothing to load into flash or SRAM");
            case 2: upper = ((static_cast<uint32_t>(data[0]) << 8) | data[1]) << 4; break;
            case 4: upper = ((static_cast<uint32_t>(data[0]) << 8) | data[1]) << 16; break;
            case 3: case 5: break;  // start address: the core starts from the vector table
            default: return loader.fail(where + "unknown record type " + std::to_string(type));
        }
    }
    // Reaching the end here means the file was probably cut short, so it fails even if data was
    // placed.
    return loader.fail("Intel HEX file without an end-of-file record");
}

// Only `name` is lowered, so `suffix` must be given in lower case; ".HEX" then matches ".hex".
bool has_suffix(const std::string& name, const std::string& suffix) {
    if (name.size() < suffix.size()) return false;
    for (size_t i = 0; i < suffix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(name[name.size() - suffix.size() + i])) != suffix[i]) return false;
    return true;
}

}  // namespace

// Finds the first function above the address and steps back to the one that starts at or below it.
// With a start of 0x08000100 and size 0x20, 0x0800011F is inside and 0x08000120 gives an empty
// name.
std::string ArmImage::function_at(uint32_t address) const {
    auto it = functions.upper_bound(address);
    if (it == functions.begin()) return {};
    --it;
    // Without a size (hand-written assembly), the code up to the next function.
    if (it->second.size != 0 && address - it->first >= it->second.size) return {};
    return it->second.name;
}

uint32_t ArmImage::object(const std::string& name) const {
    auto it = objects.find(name);
    return it == objects.end() ? 0 : it->second;
}

std::shared_ptr<const ArmImage> load_image_bytes(const std::vector<uint8_t>& bytes, const std::string& name,
                                                 std::string* error) {
    auto image = std::make_shared<ArmImage>();
    image->path = name;
    // Both memories get their full size before loading, because place() copies into them without
    // growing them.
    image->flash.assign(ArmImage::kFlashSize, 0xFF);
    image->sram.assign(ArmImage::kSramSize, 0);
    Loader loader{*image, error};
    bool ok;
    // Contents decide before the name, so an ELF file loads under any extension. The literal is
    // split because the \x escape would otherwise take the E as another hex digit.
    if (bytes.size() >= 4 && std::memcmp(bytes.data(), "\x7F" "ELF", 4) == 0) {
        ok = load_elf(bytes, loader);
    } else if (has_suffix(name, ".hex") || has_suffix(name, ".ihex")) {
        ok = load_hex(bytes, loader);
    } else if (!has_suffix(name, ".bin")) {
        loader.fail("not an ELF file (a raw image is read from a .bin file, Intel HEX from a .hex file)");
        return nullptr;
    } else {
        if (bytes.empty()) return loader.fail("empty file"), nullptr;
        // Clamping keeps the cast from shortening a huge size: 4 GiB + 1 bytes would become 1 and
        // seem to fit. The message below then reports the real size instead of the clamped one.
        ok = loader.place(ArmImage::kFlashBase, bytes.data(), static_cast<uint32_t>(std::min<size_t>(bytes.size(), UINT32_MAX)));
        if (!ok && bytes.size() > ArmImage::kFlashSize)
            *error = name + ": a raw binary of " + std::to_string(bytes.size()) + " bytes does not fit the 64 KiB flash";
    }
    if (!ok) return nullptr;
    return image;
}

std::shared_ptr<const ArmImage> load_image(const std::string& path, std::string* error) {
    // Binary mode keeps the bytes exact on systems that translate line ends in text mode.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = path + ": cannot read the file: " + std::strerror(errno);
        return nullptr;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        *error = path + ": cannot read the file";
        return nullptr;
    }
    // The path serves both as the prefix of messages and as the name whose suffix selects the
    // format.
    return load_image_bytes(bytes, path, error);
}

}  // namespace sim::arm
