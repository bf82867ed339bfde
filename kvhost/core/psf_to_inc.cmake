# psf_to_inc.cmake - bakes a 12 x 24 PSF console font into a C++ include.
#
#   cmake -DPSF=font.psf[.gz] -DOUT=font_glyphs.inc -P psf_to_inc.cmake
#
# Writes font_glyph_rows[95][24]: the glyphs of characters 32..126, top row
# first, bit 15 of each row the leftmost pixel (bits 3..0 are unused). A
# character the font lacks gets the glyph of '?'.
#
# PSF2 header, little-endian 32-bit words: magic 72 b5 4a 86, version,
# header size, flags (bit 0: a unicode table follows the glyphs), glyph
# count, bytes per glyph, height, width. Rows are padded to whole bytes,
# leftmost pixel in the top bit. The unicode table holds, per glyph, UTF-8
# code points, then optional sequences each after an FE byte, then FF.
# PSF1 (magic 36 04) glyphs are always 8 wide, so it is recognised only to
# be refused by name.

cmake_minimum_required(VERSION 3.25)

if(NOT PSF OR NOT OUT)
  message(FATAL_ERROR "psf_to_inc: usage: cmake -DPSF=font.psf.gz -DOUT=out.inc -P psf_to_inc.cmake")
endif()
if(NOT EXISTS "${PSF}")
  message(FATAL_ERROR "psf_to_inc: ${PSF}: no such file (set KV_FONT_PSF; Debian ships it in console-setup-linux)")
endif()

# file(ARCHIVE_EXTRACT) refuses a bare .gz (no tar inside), so gzip does it.
file(READ "${PSF}" magic LIMIT 2 HEX)
if(magic STREQUAL "1f8b")
  set(raw "${OUT}.psf")
  execute_process(COMMAND gzip -dc "${PSF}" OUTPUT_FILE "${raw}" RESULT_VARIABLE rc
                  ERROR_VARIABLE gzip_err)
  if(NOT rc EQUAL 0)
    file(REMOVE "${raw}")
    message(FATAL_ERROR "psf_to_inc: ${PSF}: gzip -dc failed (${rc}): ${gzip_err}")
  endif()
else()
  set(raw "${PSF}")
endif()
file(READ "${raw}" hex HEX)
if(NOT raw STREQUAL PSF)
  file(REMOVE "${raw}")
endif()
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")

# Byte `off` of the file as a number.
function(psf_byte off var)
  math(EXPR at "${off} * 2")
  string(SUBSTRING "${hex}" ${at} 2 b)
  math(EXPR v "0x${b}")
  set(${var} ${v} PARENT_SCOPE)
endfunction()

# Little-endian 32-bit word at byte `off`.
function(psf_u32 off var)
  math(EXPR at "${off} * 2")
  string(SUBSTRING "${hex}" ${at} 8 w)
  string(SUBSTRING "${w}" 0 2 b0)
  string(SUBSTRING "${w}" 2 2 b1)
  string(SUBSTRING "${w}" 4 2 b2)
  string(SUBSTRING "${w}" 6 2 b3)
  math(EXPR v "0x${b3}${b2}${b1}${b0}")
  set(${var} ${v} PARENT_SCOPE)
endfunction()

if(size LESS 4)
  message(FATAL_ERROR "psf_to_inc: ${PSF}: ${size} bytes, too short for a PSF font")
endif()
string(SUBSTRING "${hex}" 0 4 magic2)
string(SUBSTRING "${hex}" 0 8 magic4)
if(magic2 STREQUAL "3604")
  psf_byte(3 height)
  message(FATAL_ERROR "psf_to_inc: ${PSF}: PSF1 font with 8 x ${height} glyphs; the host font must be 12 x 24")
elseif(NOT magic4 STREQUAL "72b54a86")
  message(FATAL_ERROR "psf_to_inc: ${PSF}: not a PSF font (magic ${magic4})")
endif()
if(size LESS 32)
  message(FATAL_ERROR "psf_to_inc: ${PSF}: PSF2 header cut short (${size} bytes)")
endif()

psf_u32(8 header_size)
psf_u32(12 flags)
psf_u32(16 glyph_count)
psf_u32(20 glyph_bytes)
psf_u32(24 height)
psf_u32(28 width)
if(NOT width EQUAL 12 OR NOT height EQUAL 24)
  message(FATAL_ERROR "psf_to_inc: ${PSF}: glyphs are ${width} x ${height}; the host font must be 12 x 24")
endif()
if(NOT glyph_bytes EQUAL 48)
  message(FATAL_ERROR "psf_to_inc: ${PSF}: ${glyph_bytes} bytes per glyph; 12 x 24 glyphs take 48")
endif()
math(EXPR table_at "${header_size} + ${glyph_count} * ${glyph_bytes}")
if(header_size LESS 32 OR table_at GREATER size)
  message(FATAL_ERROR "psf_to_inc: ${PSF}: ${glyph_count} glyphs after a ${header_size}-byte header run past the end (${size} bytes)")
endif()

# glyph_of_<c>: the glyph index drawn for character c.
math(EXPR has_table "${flags} & 1")
if(NOT has_table)
  foreach(c RANGE 32 126)
    if(c LESS glyph_count)
      set(glyph_of_${c} ${c})
    endif()
  endforeach()
else()
  # Only single bytes below 80 before a glyph's first FE are ASCII code
  # points: every byte of a longer UTF-8 sequence is 80 or above.
  set(glyph 0)
  set(in_sequences OFF)
  set(off ${table_at})
  while(off LESS size AND glyph LESS glyph_count)
    psf_byte(${off} b)
    if(b EQUAL 255)
      math(EXPR glyph "${glyph} + 1")
      set(in_sequences OFF)
    elseif(b EQUAL 254)
      set(in_sequences ON)
    elseif(NOT in_sequences AND b GREATER_EQUAL 32 AND b LESS_EQUAL 126)
      if(NOT DEFINED glyph_of_${b})
        set(glyph_of_${b} ${glyph})
      endif()
    endif()
    math(EXPR off "${off} + 1")
  endwhile()
endif()

if(NOT DEFINED glyph_of_63)
  message(FATAL_ERROR "psf_to_inc: ${PSF}: the font has no '?', which stands in for missing characters")
endif()

set(missing "")
set(body "")
foreach(c RANGE 32 126)
  if(DEFINED glyph_of_${c})
    set(g ${glyph_of_${c}})
  else()
    set(g ${glyph_of_63})
    string(APPEND missing " ${c}")
  endif()
  math(EXPR base "${header_size} + ${g} * ${glyph_bytes}")
  set(rows "")
  foreach(r RANGE 0 23)
    math(EXPR at "(${base} + ${r} * 2) * 2")
    string(SUBSTRING "${hex}" ${at} 4 row)
    if(r EQUAL 0)
      string(APPEND rows "0x${row}")
    else()
      string(APPEND rows ",0x${row}")
    endif()
  endforeach()
  string(APPEND body "    /* ${c} */ {${rows}},\n")
endforeach()
if(missing)
  message(STATUS "psf_to_inc: ${PSF} lacks characters${missing}; they draw as '?'")
endif()

get_filename_component(psf_name "${PSF}" NAME)
file(WRITE "${OUT}"
"// font_glyphs.inc - generated by psf_to_inc.cmake from ${psf_name}; do not edit.
// Characters 32..126, 24 rows each, top first; bit 15 is the leftmost pixel.
static const uint16_t font_glyph_rows[95][24] = {
${body}};
")
