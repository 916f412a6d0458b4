// Container files: data operations of Coda vnodes redirected to the container venus names.
