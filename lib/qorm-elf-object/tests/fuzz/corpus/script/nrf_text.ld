*(.text*)
