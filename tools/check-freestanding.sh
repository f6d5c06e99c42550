#!/usr/bin/env bash
# Fails when the objects of the static libraries call anything outside the small
# C library that the UEFI layer provides, or need run-time support that a
# freestanding UEFI application lacks (exceptions, RTTI, static constructors,
# thread-safe statics).
set -euo pipefail
libs=("$@")
# IA-32 applications link libgcc for 64-bit division (an -Os build calls it
# where -O2 inlines the shifts).
libgcc='__divdi3|__udivdi3|__moddi3|__umoddi3|__divmoddi4|__udivmoddi4'
allowed="^($libgcc|printf|vprintf|fprintf|vfprintf|snprintf|vsnprintf|sprintf|vsprintf|puts|putchar|fputs|fputc|fopen|fread|fwrite|fseek|ftell|fclose|fflush|stdout|stderr|stdin|memcpy|memmove|memset|memcmp|memchr|memmem|strlen|strcmp|strncmp|strcpy|strncpy|strchr|strrchr|strstr|strcat|strncat|malloc|calloc|free|atoi|tolower|toupper|isalpha|isdigit|isxdigit|isspace|isprint|isupper|islower|isalnum|_GLOBAL_OFFSET_TABLE_)\$"
defined=$(nm --defined-only -g "${libs[@]}" | awk 'NF==3 {print $3}' | sort -u)
undefined=$(nm -u "${libs[@]}" | awk '{print $NF}' | grep -v ':$' | sort -u)
missing=$(comm -23 <(echo "$undefined") <(echo "$defined") | grep -Ev "$allowed" || true)
if [ -n "$missing" ]; then
  echo "The core needs symbols a UEFI application does not have:"
  echo "$missing"
  exit 1
fi
ctors=$(objdump -h "${libs[@]}" | grep -E '\.(init_array|ctors)' || true)
if [ -n "$ctors" ]; then
  echo "The core has static constructors, which never run in a UEFI application:"
  echo "$ctors"
  exit 1
fi
echo "freestanding: $(echo "$undefined" | grep -c . || true) undefined symbols, all provided"
