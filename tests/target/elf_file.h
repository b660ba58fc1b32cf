// The board images as ELF files, read with the ARM back end's reader: sections, program headers
// and symbols, enough to check the memory image without depending on the binutils' text output.
#ifndef TESTS_TARGET_ELF_FILE_H
#define TESTS_TARGET_ELF_FILE_H

#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "arm/elf.h"

namespace target {

using sim::arm::kPtLoad;
using sim::arm::kShfAlloc;
using sim::arm::kShfExec;
using sim::arm::kShfWrite;
using sim::arm::kShtNobits;
using sim::arm::kShtProgbits;
using sim::arm::kShtSymtab;
using sim::arm::kStbGlobal;
using sim::arm::kStbLocal;
using sim::arm::kStbWeak;
using Section = sim::arm::ElfSection;
using Segment = sim::arm::ElfSegment;
using Symbol = sim::arm::ElfSymbol;

// An image file that must be well formed: anything else throws, failing the test that reads it.
class ElfFile : public sim::arm::ElfFile {
public:
    explicit ElfFile(const std::string& path) : sim::arm::ElfFile(read(path)) {}

    uint32_t word_at(uint32_t address) const {
        if (const auto word = sim::arm::ElfFile::word_at(address)) return *word;
        throw std::out_of_range("no contents at address " + std::to_string(address));
    }

private:
    static sim::arm::ElfFile read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        if (!in) throw std::runtime_error("cannot open " + path);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string error;
        auto elf = sim::arm::ElfFile::parse(std::move(bytes), &error);
        if (!elf) throw std::runtime_error(path + ": " + error);
        return std::move(*elf);
    }
};

// Path of an image of the board build.
inline std::string board_file(const std::string& name) { return std::string(SERVO_BOARD_DIR) + "/" + name; }

}  // namespace target

#endif
