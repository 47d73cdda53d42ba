SECTIONS
{
  OVERLAY : { .a { *(.a) } .b { *(.b) } }
}
