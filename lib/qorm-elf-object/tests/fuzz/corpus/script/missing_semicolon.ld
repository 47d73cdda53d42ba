SECTIONS
{
  .text : { *(.text) }
  _end = .
}
