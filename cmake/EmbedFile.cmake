# cmake -DINPUT=file -DOUTPUT=file.cpp -DSYMBOL=name -DHEADER=include -DNAMESPACE=ns -P EmbedFile.cmake
# Writes a C++ source that holds INPUT's bytes as `const uint8_t SYMBOL[]` and `SYMBOL`Size.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Sixteen bytes a line keeps the file readable in a debugger.
string(REPEAT "0x..," 16 line)
string(REGEX REPLACE "(${line})" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Made at build time from ${INPUT}; edit that file, not this one.
#include \"${HEADER}\"

namespace ${NAMESPACE} {

const uint8_t ${SYMBOL}[] = {
    ${bytes}
};
const size_t ${SYMBOL}Size = sizeof(${SYMBOL});
static_assert(sizeof(${SYMBOL}) == ${size});

}  // namespace ${NAMESPACE}
")
# Only a changed file is replaced, so an unchanged asset does not rebuild its users.
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
