# Embeds the build machine's time-zone database (TZif files) into the agent,
# so that zone names resolve on machines without /usr/share/zoneinfo.
# Writes ${out}: the files' bytes through .incbin and a sorted name table.
# Names that are links share the bytes of their target.
function(velmora_embed_zoneinfo dir out)
  if(NOT IS_DIRECTORY "${dir}")
    message(FATAL_ERROR "no time-zone database at ${dir} (install tzdata or set VELMORA_ZONEINFO_DIR)")
  endif()
  file(GLOB_RECURSE names RELATIVE "${dir}" LIST_DIRECTORIES false "${dir}/*")
  list(SORT names)
  set(version "")
  if(EXISTS "${dir}/tzdata.zi")
    file(STRINGS "${dir}/tzdata.zi" vline LIMIT_COUNT 1 REGEX "^# version ")
    string(REGEX REPLACE "^# version " "" version "${vline}")
  endif()
  set(blobs "")
  set(table "")
  set(deps "")
  set(count 0)
  foreach(name IN LISTS names)
    # posix/ and right/ repeat the database; localtime is the machine's own setting.
    if(name MATCHES "^(posix|right)/" OR name STREQUAL "localtime" OR name MATCHES "[\"\\\\]")
      continue()
    endif()
    file(READ "${dir}/${name}" magic LIMIT 4 HEX)
    if(NOT magic STREQUAL "545a6966")  # "TZif"
      continue()
    endif()
    file(REAL_PATH "${dir}/${name}" real)
    list(FIND blobs "${real}" idx)
    if(idx EQUAL -1)
      list(LENGTH blobs idx)
      list(APPEND blobs "${real}")
      list(APPEND deps "${real}")
    endif()
    string(APPEND table "    {\"${name}\", ${idx}},\n")
    math(EXPR count "${count} + 1")
  endforeach()
  if(count EQUAL 0)
    message(FATAL_ERROR "no TZif files under ${dir}")
  endif()

  # The bytes go into a read-only section of their own. COFF has no section
  # stack: its section is left for .text, the one the compiler is in at the
  # top of the file. The labels are named exactly (i686 Windows prefixes C
  # names with an underscore).
  if(WIN32)
    set(section_begin ".section .rdata$velmora_tz,\\\"dr\\\"")
    set(section_end ".text")
  else()
    set(section_begin ".pushsection .rodata.velmora_tz,\\\"a\\\"")
    set(section_end ".popsection")
  endif()
  set(asm "")
  set(refs "")
  set(i 0)
  foreach(real IN LISTS blobs)
    string(APPEND asm "    \".balign 8\\n\"\n    \"velmora_tz_${i}:\\n\"\n    \".incbin \\\"${real}\\\"\\n\"\n    \"velmora_tz_${i}_end:\\n\"\n")
    string(APPEND refs "extern \"C\" const char velmora_tz_${i}[] asm(\"velmora_tz_${i}\");\n"
                       "extern \"C\" const char velmora_tz_${i}_end[] asm(\"velmora_tz_${i}_end\");\n")
    math(EXPR i "${i} + 1")
  endforeach()
  set(blobTable "")
  math(EXPR last "${i} - 1")
  foreach(j RANGE ${last})
    string(APPEND blobTable "    {velmora_tz_${j}, velmora_tz_${j}_end},\n")
  endforeach()

  set(content "// Generated from ${dir} when the build was configured. Do not edit.
#include \"uploadlimit/zoneinfo_table.h\"

asm(\"${section_begin}\\n\"
${asm}    \"${section_end}\\n\");

${refs}
namespace velmora::uploadlimit::zoneinfo {

const Blob kBlobs[] = {
${blobTable}};

const Entry kEntries[] = {
${table}};

const size_t kEntryCount = ${count};
const char kVersion[] = \"${version}\";

}  // namespace velmora::uploadlimit::zoneinfo
")
  file(CONFIGURE OUTPUT "${out}" CONTENT "${content}" @ONLY)
  # A changed database reconfigures and rebuilds.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${dir}" ${deps})
  set_source_files_properties("${out}" PROPERTIES OBJECT_DEPENDS "${deps}")
endfunction()
