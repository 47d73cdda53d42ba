INCLUDE self.ld
