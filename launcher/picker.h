// The package picker: the open-file dialog in which the player chooses a signed playtest
// package. It gives the full path in UTF-8, or the empty text when the dialog was cancelled or
// failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace launcher {

inline constexpr std::string_view pickerTitle = "Signiertes Playtest-Paket auswählen";
inline constexpr std::string_view filterName = "Morlenwerk Playtest (*.zip, *.exe)";
inline constexpr std::string_view filterPattern = "*.zip;*.exe";

// OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR | OFN_HIDEREADONLY
inline constexpr std::uint32_t dialogFlags = 0x8180C;
// The file-name buffer, in UTF-16 units.
inline constexpr std::size_t fileUnits = 32768;

// The parameter record of the dialog call, laid out field by field as OPENFILENAMEW on 64-bit
// Windows (152 bytes). Text pointers point to NUL-terminated UTF-16.
struct fileDialog {
    std::uint32_t Size = 0;
    void* Owner = nullptr;
    void* Instance = nullptr;
    const char16_t* Filter = nullptr;
    char16_t* Custom = nullptr;
    std::uint32_t MaxCustom = 0;
    std::uint32_t FilterIndex = 0;
    char16_t* File = nullptr;
    std::uint32_t MaxFile = 0;
    char16_t* FileTitle = nullptr;
    std::uint32_t MaxTitle = 0;
    const char16_t* Dir = nullptr;
    const char16_t* Title = nullptr;
    std::uint32_t Flags = 0;
    std::uint16_t Offset = 0;
    std::uint16_t Ext = 0;
    const char16_t* Default = nullptr;
    std::intptr_t Data = 0;
    void* Hook = nullptr;
    const char16_t* Template = nullptr;
    void* Reserved = nullptr;
    std::uint32_t Reserved2 = 0;
    std::uint32_t FlagsEx = 0;
};
static_assert(sizeof(void*) != 8 || sizeof(fileDialog) == 152);

// The filter list: the description, the pattern and an empty entry, each with its NUL, so the
// list ends in two NULs.
std::u16string filterList();

// The record for one dialog: no owner, the first filter selected, the zeroed file-name buffer
// of fileUnits units, the title, the flags above and nothing else.
fileDialog makeDialog(char16_t* file, const char16_t* filter, const char16_t* title);

// The dialog's answer: the buffer up to its first NUL, in UTF-8 (an unpaired surrogate becomes
// U+FFFD).
std::string pickedPath(std::u16string_view buffer);

std::string pickPackage();

} // namespace launcher
