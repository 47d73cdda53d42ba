x = ALIGN(1, 2, 3);
