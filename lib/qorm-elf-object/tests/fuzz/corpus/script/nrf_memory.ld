MEMORY
{
  FLASH (rx) : ORIGIN = 0x0, LENGTH = 0x100000
  INCLUDE nrf_ram.ld
}
