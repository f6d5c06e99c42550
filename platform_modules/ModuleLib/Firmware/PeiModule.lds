/* The layout of an IA-32 PEI module before mkte makes its PE32 and TE
   images: the headers below 0x280, the code, then every initialised and
   relocated datum in one section. A PEI module runs from flash: it may have
   no writable globals and no static constructors. */
SECTIONS
{
  . = 0x280;
  .text : ALIGN(0x20) { *(.text .text.*) }
  .data : ALIGN(0x20) { *(.rodata .rodata.*) *(.data.rel.ro .data.rel.ro.*) *(.got) *(.got.plt) }
  .writable : { *(.data .data.*) *(.sdata .sdata.*) *(.bss .bss.*) *(COMMON) }
  .init_array : { *(.init_array .init_array.*) *(.ctors .ctors.*) }
  .rel.dyn : { *(.rel.*) }
  .dynamic : { *(.dynamic) }
  .dynsym : { *(.dynsym) }
  .dynstr : { *(.dynstr) }
  .hash : { *(.hash) }
  .gnu.hash : { *(.gnu.hash) }
  /DISCARD/ : { *(.note .note.*) *(.comment) *(.eh_frame .eh_frame_hdr) *(.interp) *(.fini_array .fini_array.*) }
}
ASSERT(SIZEOF(.writable) == 0, "a PEI module has writable globals")
ASSERT(SIZEOF(.init_array) == 0, "a PEI module has static constructors")
