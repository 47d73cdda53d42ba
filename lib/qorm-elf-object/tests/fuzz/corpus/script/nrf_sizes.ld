__data_size = SIZEOF(.data);
