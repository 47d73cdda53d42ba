x = ADDR(1);
